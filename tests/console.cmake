# The web console in a real browser: Debian's chromium, driven by puppeteer-core (installed into
# tests/console/node_modules by scripts/install-deps), against the real service on the endpoint
# port, with the example connector taking the jobs in between.
if(TARGET cloudprint-local-service AND TARGET connector_cycle AND NOT CMAKE_CROSSCOMPILING)
  add_executable(cptest-connector-once support/connector_once_main.cpp)
  target_link_libraries(cptest-connector-once PRIVATE cptest_support connector_cycle)
  find_program(CPTEST_NODE node REQUIRED)
  find_program(CPTEST_CHROMIUM NAMES chromium chromium-browser REQUIRED)
  add_test(NAME ConsoleInBrowser.SubmitsFromThePageAndSeesTheJobPrintedWithoutAReload
           COMMAND ${CPTEST_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/console/console.test.mjs
                   --service $<TARGET_FILE:cloudprint-local-service>
                   --connector $<TARGET_FILE:cptest-connector-once>
                   --chromium ${CPTEST_CHROMIUM}
                   --port ${CLOUDPRINT_TEST_PORT}
                   --pki ${CLOUDPRINT_TEST_DIR}/pki
                   --work ${CLOUDPRINT_TEST_DIR}/console
                   --login-host ${CLOUDPRINT_TEST_LOGIN_HOST}
                   --service-host ${CLOUDPRINT_TEST_SERVICE_HOST}
                   --screenshot ${CMAKE_BINARY_DIR}/console.png)
  set_tests_properties(ConsoleInBrowser.SubmitsFromThePageAndSeesTheJobPrintedWithoutAReload PROPERTIES
    FIXTURES_REQUIRED pki RESOURCE_LOCK service_port TIMEOUT 180 LABELS browser)
endif()
