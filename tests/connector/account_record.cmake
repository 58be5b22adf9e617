# The example connector's account record: where a rotated refresh token is stored, against the
# stand-in printer service that reads it back and the test server on the endpoint port.
if(TARGET connector_cycle)
  cloudprint_add_test(test_account_record SOURCES test_account_record.cpp SERVICE_PORT LINK connector_cycle)
  target_compile_definitions(test_account_record PRIVATE
    CPTEST_CODEC_KEY_ADDEND=${CLOUDPRINT_CODEC_KEY_ADDEND}
    CPTEST_CODEC_IV_ADDEND=${CLOUDPRINT_CODEC_IV_ADDEND})
endif()
