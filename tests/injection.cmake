# Failure injection: the injector stands in for the C library's allocation and file functions
# in this executable only.
cloudprint_add_test(test_failure_injection SOURCES test_failure_injection.cpp support/fault_injector.cpp
                    SERVICE_PORT TIMEOUT 300)
target_include_directories(test_failure_injection PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_failure_injection PRIVATE
  CPTEST_CODEC_KEY_ADDEND=${CLOUDPRINT_CODEC_KEY_ADDEND}
  CPTEST_CODEC_IV_ADDEND=${CLOUDPRINT_CODEC_IV_ADDEND}
  CPTEST_HEADER_FILE_FORMAT="${CLOUDPRINT_HEADER_FILE}"
  CPTEST_BODY_FILE_FORMAT="${CLOUDPRINT_BODY_FILE}")
set_target_properties(test_failure_injection PROPERTIES ENABLE_EXPORTS ON)
