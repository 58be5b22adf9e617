# The renewal against a token endpoint nobody on this project wrote: Debian's python3-oauthlib,
# run by Debian's own /usr/bin/python3 (another Python on the PATH does not see Debian's modules)
# on a port of its own, beside the test server's.
math(EXPR _cp_oauthlib_port_default "${CLOUDPRINT_TEST_PORT} + 1")
set(CLOUDPRINT_TEST_OAUTHLIB_PORT ${_cp_oauthlib_port_default} CACHE STRING
    "Loopback port of the oauthlib token endpoint the suite starts (default: the test port + 1)")
# scripts/install-deps installs python3-oauthlib for it.
set(CPTEST_OAUTHLIB_PYTHON /usr/bin/python3)

# The library's client credentials are build-time stored texts, so this copy is built with its
# own: a secret with every character a form decoder changes, made here without the library's
# code (the codec's reference script), with the build's addends.
set(CPTEST_OAUTHLIB_CLIENT_ID "oauthlib-client.example")
set(CPTEST_OAUTHLIB_CLIENT_SECRET "s+cr%2Ft&k=y/9 z")
foreach(_cp_which ID SECRET)
  string(HEX "${CPTEST_OAUTHLIB_CLIENT_${_cp_which}}#" _cp_plain_hex)
  execute_process(
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/data/codec/make_stored_text.sh ${CLOUDPRINT_CODEC_KEY_ADDEND}
            ${CLOUDPRINT_CODEC_IV_ADDEND} 0x12 40213 977 ${_cp_plain_hex}
    OUTPUT_VARIABLE CPTEST_OAUTHLIB_STORED_${_cp_which} OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _cp_rc)
  if(NOT _cp_rc EQUAL 0 OR CPTEST_OAUTHLIB_STORED_${_cp_which} STREQUAL "")
    message(FATAL_ERROR "cannot make the oauthlib test's stored client ${_cp_which} (${_cp_rc})")
  endif()
endforeach()

# Every endpoint on the address itself, so making the kept-alive handle needs no scripted lookup.
cloudprint_add_library(cloudprint_oauthlib_under_test
  LOGIN_URL "https://127.0.0.1:${CLOUDPRINT_TEST_OAUTHLIB_PORT}/accounts/ClientLogin"
  SERVICE_URL "https://127.0.0.1:${CLOUDPRINT_TEST_OAUTHLIB_PORT}/cloudprint/"
  OAUTH_TOKEN_URL "https://127.0.0.1:${CLOUDPRINT_TEST_OAUTHLIB_PORT}/o/oauth2/token"
  CA_PATH "${CLOUDPRINT_TEST_DIR}/pki/"
  CA_BUNDLE "${CLOUDPRINT_TEST_DIR}/pki/ca.pem"
  PRINTER_CONF "${CLOUDPRINT_TEST_DIR}/printer.conf"
  HEADER_FILE "${CLOUDPRINT_TEST_HEADER_FILE}"
  BODY_FILE "${CLOUDPRINT_TEST_BODY_FILE}"
  OAUTH_CLIENT_ID "${CPTEST_OAUTHLIB_STORED_ID}"
  OAUTH_CLIENT_SECRET "${CPTEST_OAUTHLIB_STORED_SECRET}")

# Linked with the support pieces it needs and not the support library, which brings the other
# library under test along.
add_executable(test_oauthlib ${CMAKE_CURRENT_LIST_DIR}/test_oauthlib.cpp support/log_capture.cpp support/test_pki.cpp support/test_env.cpp
                             support/local_service_process.cpp)
target_include_directories(test_oauthlib PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}
                                                 ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform)
target_compile_definitions(test_oauthlib PRIVATE
  CPTEST_EMULATOR="${CPTEST_EMULATOR}"
  CPTEST_DIR="${CLOUDPRINT_TEST_DIR}"
  CPTEST_LOGIN_HOST="${CLOUDPRINT_TEST_LOGIN_HOST}"
  CPTEST_SERVICE_HOST="${CLOUDPRINT_TEST_SERVICE_HOST}"
  CPTEST_OAUTHLIB_PORT=${CLOUDPRINT_TEST_OAUTHLIB_PORT}
  CPTEST_OAUTHLIB_PYTHON="${CPTEST_OAUTHLIB_PYTHON}"
  CPTEST_OAUTHLIB_ENDPOINT="${CMAKE_CURRENT_SOURCE_DIR}/support/oauthlib_endpoint.py"
  CPTEST_OAUTHLIB_CLIENT_ID="${CPTEST_OAUTHLIB_CLIENT_ID}"
  CPTEST_OAUTHLIB_CLIENT_SECRET="${CPTEST_OAUTHLIB_CLIENT_SECRET}"
  CPTEST_CODEC_KEY_ADDEND=${CLOUDPRINT_CODEC_KEY_ADDEND}
  CPTEST_CODEC_IV_ADDEND=${CLOUDPRINT_CODEC_IV_ADDEND})
target_link_libraries(test_oauthlib PRIVATE cloudprint_oauthlib_under_test deviceplatform OpenSSL::Crypto
                                            CURL::libcurl cjson::cjson GTest::gtest_main Threads::Threads)
# One endpoint port: the tests run one at a time.
gtest_discover_tests(test_oauthlib DISCOVERY_TIMEOUT 60
                     PROPERTIES FIXTURES_REQUIRED pki RESOURCE_LOCK oauthlib_port TIMEOUT 120)
unset(_cp_which)
unset(_cp_plain_hex)
unset(_cp_rc)
