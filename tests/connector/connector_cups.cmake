# The example connector printing through a cupsd of the test's own (Debian's cups), against the
# real local service process on the endpoint port. Where libcups is not to be had (a device's
# cross build) the connector cannot print through CUPS, and these tests are left out.
find_package(Cups)
# The one way the demo and the tests start a cupsd of their own.
set(CLOUDPRINT_CUPSD_RUN ${PROJECT_SOURCE_DIR}/scripts/lib/cupsd-run)
if(TARGET cloudprint-local-service AND TARGET connector_cycle AND CUPS_FOUND)
  cloudprint_add_test(test_connector_cups SOURCES test_connector_cups.cpp support/cups_daemon.cpp SERVICE_PORT
                      LINK connector_cycle Cups::Cups TIMEOUT 180)
  target_compile_definitions(test_connector_cups PRIVATE LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>"
    CPTEST_PASS_THROUGH_PPD="${PROJECT_SOURCE_DIR}/examples/connector/cups/pass-through.ppd"
    CPTEST_CUPSD_RUN="${CLOUDPRINT_CUPSD_RUN}"
    CPTEST_CONNECTOR_BIN="${CMAKE_CURRENT_BINARY_DIR}/cptest-connector")
  add_dependencies(test_connector_cups cloudprint-local-service)
  # Sharing the queues: registered, kept current and deleted at the service, tickets honoured.
  cloudprint_add_test(test_connector_share SOURCES test_connector_share.cpp support/cups_daemon.cpp SERVICE_PORT
                      LINK connector_cycle Cups::Cups TIMEOUT 180)
  target_compile_definitions(test_connector_share PRIVATE LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>"
    CPTEST_DUPLEX_COLOR_PPD="${PROJECT_SOURCE_DIR}/examples/connector/cups/duplex-color.ppd"
    CPTEST_CUPSD_RUN="${CLOUDPRINT_CUPSD_RUN}")
  add_dependencies(test_connector_share cloudprint-local-service)
endif()

# The cupsd of the tests' own, started as the demo starts its own.
if(CUPS_FOUND)
  cloudprint_add_test(test_cupsd_run SOURCES test_cupsd_run.cpp support/cups_daemon.cpp)
  target_compile_definitions(test_cupsd_run PRIVATE CPTEST_CUPSD_RUN="${CLOUDPRINT_CUPSD_RUN}")
endif()

# The connector command built against the library with the test endpoints (and the scripted host
# lookup of the test support), as a user would run it.
if(TARGET cloudprint-local-service AND TARGET connector_cycle AND CUPS_FOUND)
  add_executable(cptest-connector ${PROJECT_SOURCE_DIR}/examples/connector/main.c)
  target_link_libraries(cptest-connector PRIVATE connector_cycle cptest_support)
  target_compile_definitions(cptest-connector PRIVATE
    CONNECTOR_SERVICE_URL="${CLOUDPRINT_TEST_SERVICE_URL}"
    CONNECTOR_PRINTER_CONF="${CLOUDPRINT_TEST_PRINTER_CONF}"
    CONNECTOR_LOGIN_URL="${CLOUDPRINT_TEST_LOGIN_URL}"
    CONNECTOR_OAUTH_TOKEN_URL="${CLOUDPRINT_TEST_OAUTH_TOKEN_URL}"
    CONNECTOR_CA_BUNDLE="${CLOUDPRINT_TEST_CA_BUNDLE}"
    CONNECTOR_CA_PATH="${CLOUDPRINT_TEST_CA_PATH}")
  set_target_properties(cptest-connector PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
                                                    LINKER_LANGUAGE CXX)
  cloudprint_add_test(test_connector_failures SOURCES test_connector_failures.cpp SERVICE_PORT TIMEOUT 120)
  target_compile_definitions(test_connector_failures PRIVATE
    LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>"
    CPTEST_CONNECTOR_BIN="$<TARGET_FILE:cptest-connector>")
  add_dependencies(test_connector_failures cloudprint-local-service cptest-connector)
  add_dependencies(test_connector_cups cptest-connector)
endif()
