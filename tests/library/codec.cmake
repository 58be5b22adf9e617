# The credential codec, checked against stored texts made without the library's code (a shell
# script over md5sum, the openssl command and base64), the credential tool run as a process, and
# the printer eligibility check.
set(CPTEST_CODEC_REFERENCE ${CMAKE_CURRENT_LIST_DIR}/data/codec/make_stored_text.sh)

cloudprint_add_test(test_codec SOURCES test_codec.cpp)
target_compile_definitions(test_codec PRIVATE
  CPTEST_CODEC_REFERENCE="${CPTEST_CODEC_REFERENCE}"
  CPTEST_CODEC_KEY_ADDEND=${CLOUDPRINT_CODEC_KEY_ADDEND}
  CPTEST_CODEC_IV_ADDEND=${CLOUDPRINT_CODEC_IV_ADDEND})
if(TARGET cloudprint-credential)
  target_compile_definitions(test_codec PRIVATE CPTEST_CREDENTIAL_TOOL="$<TARGET_FILE:cloudprint-credential>")
  add_dependencies(test_codec cloudprint-credential)
endif()
# The shipped placeholders must decode to what the local service expects; an integrator's own
# texts are theirs to check.
if(CLOUDPRINT_OAUTH_CLIENT_ID STREQUAL CLOUDPRINT_DEFAULT_OAUTH_CLIENT_ID
   AND CLOUDPRINT_OAUTH_CLIENT_SECRET STREQUAL CLOUDPRINT_DEFAULT_OAUTH_CLIENT_SECRET)
  target_compile_definitions(test_codec PRIVATE
    CPTEST_PLACEHOLDER_CLIENT_ID="${CLOUDPRINT_PLACEHOLDER_OAUTH_CLIENT_ID}"
    CPTEST_PLACEHOLDER_CLIENT_SECRET="${CLOUDPRINT_PLACEHOLDER_OAUTH_CLIENT_SECRET}")
endif()

# The same reference cases in a library built with both addends 0, where a selector of 0 must
# still hash each chain once. Linked on its own: the library under test would shadow it.
cloudprint_add_library(cloudprint_codec_no_addend CODEC_KEY_ADDEND 0 CODEC_IV_ADDEND 0)
add_executable(test_codec_no_addend ${CMAKE_CURRENT_LIST_DIR}/test_codec.cpp)
target_compile_definitions(test_codec_no_addend PRIVATE
  CPTEST_CODEC_REFERENCE_ONLY
  CPTEST_CODEC_REFERENCE="${CPTEST_CODEC_REFERENCE}"
  CPTEST_CODEC_KEY_ADDEND=0
  CPTEST_CODEC_IV_ADDEND=0)
target_include_directories(test_codec_no_addend PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_codec_no_addend PRIVATE cloudprint_codec_no_addend GTest::gtest_main)
gtest_discover_tests(test_codec_no_addend TEST_PREFIX "no_addend." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# Every case shares the one printer configuration file of the library under test.
cloudprint_add_test(test_gcp_enable SOURCES test_gcp_enable.cpp SERVICE_PORT)
