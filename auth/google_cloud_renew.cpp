// OAuth 2.0 renewal: exchanges the account's refresh token for an access token when the current
// one is due, and writes it where the OAuth header table points.
#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "cloudprint.h"
#include "util/export.h"
#include "util/handles.h"
#include "util/header_value.h"
#include "util/log.h"
#include "util/settings.h"

using cloudprint::Owned;

namespace {
constexpr const char* kUnit = "google_cloud_renew";

// A token is renewed once no more than this many seconds of its lifetime remain.
constexpr long long kRenewMarginSeconds = 99;
constexpr size_t kCredentialSize = 512;

struct AccessTokenExpire {
  time_t tObtained;
  int32_t nExpiresIn;
};
AccessTokenExpire gAccessTokenExpire = {0, 0};

// The refresh-token grant, in wire order. The client values point into the call's own buffers
// and are set only while its request is under way.
ParamPair strRenewParam[5] = {
    {"client_id", nullptr},          {"client_secret", nullptr}, {"refresh_token", nullptr},
    {"grant_type", "refresh_token"}, {nullptr, nullptr},
};

// The decrypted client credentials; wiped however the call leaves, with a wipe the compiler
// keeps even though the buffers are dead afterwards.
struct ClientCredentials {
  char id[kCredentialSize];
  char secret[kCredentialSize];
  ClientCredentials() {
    std::memset(id, 0, sizeof id);
    std::memset(secret, 0, sizeof secret);
  }
  ~ClientCredentials() { Wipe(); }
  void Wipe() {
    OPENSSL_cleanse(id, sizeof id);
    OPENSSL_cleanse(secret, sizeof secret);
  }
};

bool IsNonEmptyString(const cJSON* item) {
  return cJSON_IsString(item) && item->valuestring != nullptr && item->valuestring[0] != '\0';
}

// Posts the grant; the decrypted credentials exist only for the request.
int SendGrant() {
  ClientCredentials credentials;
  Decrypt(szOAuthClientID != nullptr ? szOAuthClientID : "", credentials.id, sizeof credentials.id);
  Decrypt(szOAuthClientSecret != nullptr ? szOAuthClientSecret : "", credentials.secret, sizeof credentials.secret);
  strRenewParam[0].value = credentials.id;
  strRenewParam[1].value = credentials.secret;
  strRenewParam[2].value = gszRefreshToken;
  const int result = ORVAGoogleCloudRequest(cloudprint::settings::kOAuthTokenUrl, strRenewParam, nullptr);
  strRenewParam[0].value = nullptr;
  strRenewParam[1].value = nullptr;
  credentials.Wipe();
  return result;
}
}  // namespace

CP_EXPORT int ORVAGoogleCloudOAuthRenewToken(int bForce) {
  if (gszRefreshToken[0] == '\0') {
    CP_LOG_ERR("Refresh token is empty.");
    return -1;
  }
  if (bForce == 0) {
    const long long age =
        static_cast<long long>(std::time(nullptr)) - static_cast<long long>(gAccessTokenExpire.tObtained);
    if (age + kRenewMarginSeconds < gAccessTokenExpire.nExpiresIn) return 0;
  }

  if (SendGrant() < 0) {
    CP_LOG_ERR("Renew token failed");
    return -1;
  }
  Owned<cJSON> reply(ORVAGoolgeCloudJsonParser());
  if (!reply) {
    CP_LOG_ERR("Renew token response is NULL");
    return -1;
  }

  // Only a usable token is taken over; anything else leaves the previous token in force.
  const cJSON* token = cJSON_GetObjectItem(reply.get(), "access_token");
  if (IsNonEmptyString(token) && cloudprint::HeaderValueLength(token->valuestring) > 0) {
    std::memset(gszAccessToken, 0, sizeof gszAccessToken);
    // The token goes into the Authorization header line as it is: it ends at a CR or LF.
    std::snprintf(gszAccessToken, sizeof gszAccessToken, "OAuth %.*s",
                  static_cast<int>(cloudprint::HeaderValueLength(token->valuestring)), token->valuestring);
    // A lifetime the reply does not state as a number is taken as none: the next unforced call
    // renews rather than trust a token for a guessed time.
    const cJSON* expiresIn = cJSON_GetObjectItem(reply.get(), "expires_in");
    gAccessTokenExpire.nExpiresIn = cJSON_IsNumber(expiresIn) ? expiresIn->valueint : 0;
    gAccessTokenExpire.tObtained = std::time(nullptr);
    return 0;
  }
  const cJSON* error = cJSON_GetObjectItem(reply.get(), "error");
  const cJSON* description = cJSON_GetObjectItem(reply.get(), "error_description");
  if (error != nullptr && cJSON_IsString(description) && description->valuestring != nullptr) {
    CP_LOG_ERR("Renew token with error: [%s]", description->valuestring);
  } else {
    CP_LOG_ERR("Can't find access_token");
  }
  return -1;
}
