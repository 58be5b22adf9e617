# The cloud print client: account state and headers, service requests, JSON answers, password
# login, OAuth renewal, access renewal and reset, and files planted at the response files' names.
# All of them serve the fixed endpoint port.
set(CLIENT_TESTS test_account_request test_json_responses test_login test_oauth_renew test_access_reset
                 test_planted_files)
foreach(name IN LISTS CLIENT_TESTS)
  cloudprint_add_test(${name} SOURCES ${name}.cpp SERVICE_PORT)
  # The stored client credentials the tests make must match the library's codec, and the header
  # file's name is the library's setting.
  target_compile_definitions(${name} PRIVATE
    CPTEST_CODEC_KEY_ADDEND=${CLOUDPRINT_CODEC_KEY_ADDEND}
    CPTEST_CODEC_IV_ADDEND=${CLOUDPRINT_CODEC_IV_ADDEND})
endforeach()
