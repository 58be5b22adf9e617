# The local service, run as a real process and talked to over HTTPS with libcurl.
if(TARGET cloudprint-local-service)
  cloudprint_add_test(test_local_service SOURCES test_local_service.cpp)
  target_compile_definitions(test_local_service PRIVATE
    LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>"
    LOCAL_SERVICE_SAMPLE_DIR="${PROJECT_SOURCE_DIR}/tools/local-service/sample")
  add_dependencies(test_local_service cloudprint-local-service)
endif()
