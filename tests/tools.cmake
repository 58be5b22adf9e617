# The shipped programs as a user runs them.
if(TARGET cloudprint-credential AND TARGET cloudprint-local-service AND TARGET cloudprint-connector)
  cloudprint_add_test(test_tools SOURCES test_tools.cpp)
  target_compile_definitions(test_tools PRIVATE
    CPTEST_PROJECT_VERSION="${PROJECT_VERSION}"
    CPTEST_BUG_REPORT_ADDRESS="${CLOUDPRINT_BUG_REPORT_ADDRESS}"
    CPTEST_MAN_DIR="${PROJECT_SOURCE_DIR}/docs/man"
    CPTEST_CREDENTIAL_TOOL="$<TARGET_FILE:cloudprint-credential>"
    CPTEST_LOCAL_SERVICE_TOOL="$<TARGET_FILE:cloudprint-local-service>"
    CPTEST_CONNECTOR_TOOL="$<TARGET_FILE:cloudprint-connector>")
  add_dependencies(test_tools cloudprint-credential cloudprint-local-service cloudprint-connector)
endif()
