# The local service, run as a real process and talked to over HTTPS with libcurl; one file per
# side of it, all in one test program.
if(TARGET cloudprint-local-service)
  cloudprint_add_test(test_local_service SOURCES
    test_local_service_tls.cpp
    test_local_service_signin.cpp
    test_local_service_jobs.cpp
    test_local_service_log.cpp
    test_local_service_state.cpp
    test_local_service_console.cpp
    test_local_service_limits.cpp
    test_local_service_scenarios.cpp
    test_local_service_inspector.cpp
    test_local_service_printers.cpp)
  target_compile_definitions(test_local_service PRIVATE
    LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>"
    LOCAL_SERVICE_SAMPLE_DIR="${PROJECT_SOURCE_DIR}/tools/local-service/sample"
    LOCAL_SERVICE_CONSOLE_DIR="${PROJECT_SOURCE_DIR}/tools/local-service/web"
    LOCAL_SERVICE_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data")
  find_package(SQLite3 REQUIRED)
  target_link_libraries(test_local_service PRIVATE SQLite::SQLite3)
  add_dependencies(test_local_service cloudprint-local-service)

  # Floods of hostile requests and connections: hundreds of TLS handshakes and seconds of
  # waiting for drops, too slow under valgrind. The compressed bombs are made with zlib, which a
  # device sysroot need not hold.
  find_package(ZLIB)
  if(ZLIB_FOUND)
    cloudprint_add_test(test_local_service_floods SOURCES test_local_service_floods.cpp LABELS slow TIMEOUT 120
                        LINK ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto)
    target_compile_definitions(test_local_service_floods PRIVATE
      LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>")
    add_dependencies(test_local_service_floods cloudprint-local-service)
  else()
    message(STATUS "local service flood tests left out: zlib is not found")
  endif()
endif()
