# The whole cycle: the example connector, linked in, against the real local service process on the
# endpoint port, for a password account and an OAuth account.
if(TARGET cloudprint-local-service AND TARGET connector_cycle)
  cloudprint_add_test(test_end_to_end SOURCES test_end_to_end.cpp SERVICE_PORT LINK connector_cycle)
  target_compile_definitions(test_end_to_end PRIVATE
    LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>")
  add_dependencies(test_end_to_end cloudprint-local-service)
endif()

# The watching connector as a process of its own, several side by side against one local service
# whose idle time-out lies among their intervals.
if(TARGET cloudprint-local-service AND TARGET connector_cycle)
  add_executable(cptest-connector-watch support/connector_watch_main.cpp)
  target_link_libraries(cptest-connector-watch PRIVATE cptest_support connector_cycle)
  cloudprint_add_test(test_watch_idle_close SOURCES test_watch_idle_close.cpp SERVICE_PORT LABELS slow TIMEOUT 120)
  target_compile_definitions(test_watch_idle_close PRIVATE
    LOCAL_SERVICE_BIN="$<TARGET_FILE:cloudprint-local-service>"
    CONNECTOR_WATCH_BIN="$<TARGET_FILE:cptest-connector-watch>")
  add_dependencies(test_watch_idle_close cloudprint-local-service cptest-connector-watch)
endif()
