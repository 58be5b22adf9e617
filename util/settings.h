// The build-time settings, as the build passed them in; nothing else repeats their values.
#ifndef CLOUDPRINT_UTIL_SETTINGS_H
#define CLOUDPRINT_UTIL_SETTINGS_H

namespace cloudprint::settings {
inline constexpr const char* kClientLoginUrl = CLOUDPRINT_LOGIN_URL;
inline constexpr const char* kOAuthTokenUrl = CLOUDPRINT_OAUTH_TOKEN_URL;
inline constexpr const char* kCloudPrintUrl = CLOUDPRINT_SERVICE_URL;
inline constexpr const char* kCaPath = CLOUDPRINT_CA_PATH;
inline constexpr const char* kCaBundle = CLOUDPRINT_CA_BUNDLE;
inline constexpr const char* kHeaderFileFormat = CLOUDPRINT_HEADER_FILE;
inline constexpr const char* kBodyFileFormat = CLOUDPRINT_BODY_FILE;
inline constexpr const char* kPrinterConf = CLOUDPRINT_PRINTER_CONF;
// This and the secret below hold Base64 stored text, not the plain credential; Decrypt turns them
// back.
inline constexpr const char* kOAuthClientIdText = CLOUDPRINT_OAUTH_CLIENT_ID;
inline constexpr const char* kOAuthClientSecretText = CLOUDPRINT_OAUTH_CLIENT_SECRET;
// Added to the selector's low four bits to count the key chain's MD5 rounds: 3 with an addend of 2
// gives 5, and a sum below 1 still runs one. Encoding and decoding must use equal addends.
inline constexpr int kCodecKeyAddend = CLOUDPRINT_CODEC_KEY_ADDEND;
inline constexpr int kCodecIvAddend = CLOUDPRINT_CODEC_IV_ADDEND;
}  // namespace cloudprint::settings

#endif
