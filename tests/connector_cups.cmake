# The example connector printing through a cupsd of the test's own (Debian's cups), against the
# real local service process on the endpoint port.
if(TARGET cloudprint-local-service AND TARGET connector_cycle)
  find_package(Cups REQUIRED)
  cloudprint_add_test(test_connector_cups SOURCES test_connector_cups.cpp support/cups_daemon.cpp SERVICE_PORT
                      LINK connector_cycle Cups::Cups TIMEOUT 180)
  target_compile_definitions(test_connector_cups PRIVATE LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>")
  add_dependencies(test_connector_cups cloudprint-local-service)
endif()
