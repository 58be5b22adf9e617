# Defaults of the stored OAuth client credentials and of the codec's addends.
# The stored texts are placeholders made with `cloudprint-credential encode` using these addends;
# an integrator makes their own the same way and passes them as cache variables
# (docs/credentials.md).
set(CLOUDPRINT_DEFAULT_CODEC_KEY_ADDEND 3)
set(CLOUDPRINT_DEFAULT_CODEC_IV_ADDEND 5)

# What the placeholder texts hold. Not a secret: the bundled local service accepts exactly these,
# and the tests check that the default texts decode to them.
set(CLOUDPRINT_PLACEHOLDER_OAUTH_CLIENT_ID "placeholder-client-id.apps.example")
set(CLOUDPRINT_PLACEHOLDER_OAUTH_CLIENT_SECRET "placeholder-client-secret")
set(CLOUDPRINT_DEFAULT_OAUTH_CLIENT_ID
    "Nksv/Zttbb2/fMDEAAAAMPjYgQamXCXkVBvKwbzFG4xiGZ3RxWAaowV4/rrJFaGYlOTxCKDvDCxK7XffEaoxRQ==")
set(CLOUDPRINT_DEFAULT_OAUTH_CLIENT_SECRET
    "8/1tK4u2QLtyS9YBAAAAIIU+/TAI+LY9QjyGyiw2cqLMRTDdzUERIzSGZdRU9MF+")

# The placeholder texts decode only with the addends they were made with: other addends with the
# default texts would build a library whose client credentials decode to noise.
foreach(_cp_chain KEY IV)
  if(DEFINED CLOUDPRINT_CODEC_${_cp_chain}_ADDEND
     AND NOT "${CLOUDPRINT_CODEC_${_cp_chain}_ADDEND}" STREQUAL "${CLOUDPRINT_DEFAULT_CODEC_${_cp_chain}_ADDEND}")
    foreach(_cp_text ID SECRET)
      if(NOT DEFINED CLOUDPRINT_OAUTH_CLIENT_${_cp_text}
         OR "${CLOUDPRINT_OAUTH_CLIENT_${_cp_text}}" STREQUAL "${CLOUDPRINT_DEFAULT_OAUTH_CLIENT_${_cp_text}}")
        message(WARNING "CLOUDPRINT_CODEC_${_cp_chain}_ADDEND is not the default, but CLOUDPRINT_OAUTH_CLIENT_${_cp_text} "
                        "is the placeholder text made with the default addends: make your own with "
                        "cloudprint-credential (docs/credentials.md).")
      endif()
    endforeach()
  endif()
endforeach()
unset(_cp_chain)
unset(_cp_text)
