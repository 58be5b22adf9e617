# Defaults of the stored OAuth client credentials and of the codec's addends.
# The stored texts are placeholders made with `cloudprint-credential encode` using these addends;
# an integrator makes their own the same way and passes them as cache variables.
set(CLOUDPRINT_DEFAULT_CODEC_KEY_ADDEND 3)
set(CLOUDPRINT_DEFAULT_CODEC_IV_ADDEND 5)
set(CLOUDPRINT_DEFAULT_OAUTH_CLIENT_ID "")
set(CLOUDPRINT_DEFAULT_OAUTH_CLIENT_SECRET "")
