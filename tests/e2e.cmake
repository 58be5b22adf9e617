# The whole cycle: the example connector, linked in, against the real local service process on the
# endpoint port, for a password account and an OAuth account.
if(TARGET cloudprint-local-service AND TARGET connector_cycle)
  cloudprint_add_test(test_end_to_end SOURCES test_end_to_end.cpp SERVICE_PORT LINK connector_cycle)
  target_compile_definitions(test_end_to_end PRIVATE
    LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>")
  add_dependencies(test_end_to_end cloudprint-local-service)
endif()
