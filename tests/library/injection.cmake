# Failure injection: the injector stands in for the C library's allocation and file functions
# in this executable only. It holds off inside curl_easy_perform (libcurl frees twice when an
# allocation fails in its TLS read), which it can only do where libcurl is a shared library: a
# static one (the device build's) lives inside the library under test, out of the injector's reach.
cloudprint_is_static(CURL::libcurl _cp_curl_static)
if(_cp_curl_static)
  get_target_property(_cp_curl_location CURL::libcurl LOCATION)
  message(STATUS "failure injection left out: libcurl is linked statically (${_cp_curl_location})")
  return()
endif()
cloudprint_add_test(test_failure_injection SOURCES test_failure_injection.cpp support/fault_injector.cpp
                    SERVICE_PORT TIMEOUT 300)
target_include_directories(test_failure_injection PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_failure_injection PRIVATE
  CPTEST_CODEC_KEY_ADDEND=${CLOUDPRINT_CODEC_KEY_ADDEND}
  CPTEST_CODEC_IV_ADDEND=${CLOUDPRINT_CODEC_IV_ADDEND})
set_target_properties(test_failure_injection PROPERTIES ENABLE_EXPORTS ON)

# libcloudprint's calls of curl_global_init bind to the test program's stand-in only where
# libcurl is a shared library, as above.
cloudprint_add_test(test_curl_global_init SOURCES test_curl_global_init.cpp LINK ${CMAKE_DL_LIBS})
