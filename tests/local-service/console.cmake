# The web console in a real browser: Debian's chromium, driven by puppeteer-core (installed into
# tests/local-service/console/node_modules by scripts/install-deps), against the real service on the endpoint
# port, with the example connector taking the jobs in between.
if(TARGET cloudprint-local-service AND TARGET connector_cycle AND NOT CMAKE_CROSSCOMPILING)
  add_executable(cptest-connector-once support/connector_once_main.cpp)
  target_link_libraries(cptest-connector-once PRIVATE cptest_support connector_cycle)
  find_program(CPTEST_NODE node)
  find_program(CPTEST_CHROMIUM NAMES chromium chromium-browser)
  set(browser_test ConsoleInBrowser.SubmitsFromThePageAndSeesTheJobPrintedWithoutAReload)
  if(NOT CPTEST_NODE OR NOT CPTEST_CHROMIUM)
    # Without them the suite still configures, and this test says what is missing.
    add_test(NAME ${browser_test} COMMAND sh -c "echo 'the browser test needs node and chromium: run scripts/install-deps' >&2; exit 1")
    return()
  endif()
  add_test(NAME ${browser_test}
           COMMAND ${CPTEST_NODE} ${CMAKE_CURRENT_LIST_DIR}/console/console.test.mjs
                   --service $<TARGET_FILE:cloudprint-local-service>
                   --connector $<TARGET_FILE:cptest-connector-once>
                   --chromium ${CPTEST_CHROMIUM}
                   --port ${CLOUDPRINT_TEST_PORT}
                   --pki ${CLOUDPRINT_TEST_DIR}/pki
                   --work ${CLOUDPRINT_TEST_DIR}/console
                   --login-host ${CLOUDPRINT_TEST_LOGIN_HOST}
                   --service-host ${CLOUDPRINT_TEST_SERVICE_HOST}
                   --screenshot ${CMAKE_BINARY_DIR}/console.png
                   --sample ${PROJECT_SOURCE_DIR}/tools/local-service/sample)
  set_tests_properties(${browser_test} PROPERTIES
    FIXTURES_REQUIRED pki RESOURCE_LOCK service_port TIMEOUT 180 LABELS browser)
endif()
