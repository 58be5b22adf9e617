// OAuth 2.0 renewal: exchanges the account's refresh token for an access token when the current
// one is due, and writes it where the OAuth header table points.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "auth/auth_internal.h"
#include "auth/form_value.h"
#include "cloudprint.h"
#include "util/boundary.h"
#include "util/cjson_handles.h"
#include "util/export.h"
#include "util/header_value.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/wiped.h"

using cloudprint::auth::renew::kUnit;

namespace cloudprint::auth {
namespace {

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

// The decrypted client credentials and the grant's values as they go on the wire; wiped however
// the call leaves (WipedOnExit).
struct ClientCredentials {
  char id[kCredentialSize];
  char secret[kCredentialSize];
  char wireId[FormValueSize(kCredentialSize - 1)];
  char wireSecret[FormValueSize(kCredentialSize - 1)];
  char wireRefreshToken[FormValueSize(sizeof gszRefreshToken - 1)];
  // A value with a '+', '%' or '&' would reach the endpoint changed or cut by its form decoding;
  // those bytes go as "%XX" and every other one as it is.
  bool Escape() {
    return FormValueEscape(id, wireId, sizeof wireId) && FormValueEscape(secret, wireSecret, sizeof wireSecret) &&
           FormValueEscape(gszRefreshToken, wireRefreshToken, sizeof wireRefreshToken);
  }
};

bool IsNonEmptyString(const cJSON* item) {
  return cJSON_IsString(item) && item->valuestring != nullptr && item->valuestring[0] != '\0';
}

// Posts the grant; the decrypted credentials exist only for the request.
int SendGrant() {
  WipedOnExit<ClientCredentials> held;
  ClientCredentials& credentials = held.value;
  Decrypt(szOAuthClientID != nullptr ? szOAuthClientID : "", credentials.id, sizeof credentials.id);
  Decrypt(szOAuthClientSecret != nullptr ? szOAuthClientSecret : "", credentials.secret, sizeof credentials.secret);
  if (!credentials.Escape()) return -1;  // the buffers hold any value escaped: not reached
  strRenewParam[0].value = credentials.wireId;
  strRenewParam[1].value = credentials.wireSecret;
  strRenewParam[2].value = credentials.wireRefreshToken;
  const int result = ORVAGoogleCloudRequest(settings::kOAuthTokenUrl, strRenewParam, nullptr);
  strRenewParam[0].value = nullptr;
  strRenewParam[1].value = nullptr;
  strRenewParam[2].value = nullptr;
  return result;
}

// An endpoint may issue a new refresh token with the access token and revoke the one it was
// sent; the next renewal must then send the new one. A token that does not fit is not cut (a cut
// token is a wrong one): the old one stays, and the line says why.
void TakeRotatedRefreshToken(const cJSON* reply) {
  const cJSON* issued = cJSON_GetObjectItem(reply, "refresh_token");
  if (!IsNonEmptyString(issued) || std::strcmp(issued->valuestring, gszRefreshToken) == 0) return;
  const size_t length = std::strlen(issued->valuestring);
  if (length >= sizeof gszRefreshToken) {
    CP_LOG_ERR("New refresh token not taken: %zu characters, more than %zu; the old one is kept", length,
               sizeof gszRefreshToken - 1);
    return;
  }
  std::memset(gszRefreshToken, 0, sizeof gszRefreshToken);
  std::memcpy(gszRefreshToken, issued->valuestring, length);
  CP_LOG_ERR("The service issued a new refresh token");
}

int RenewToken(int bForce) {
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
    TakeRotatedRefreshToken(reply.get());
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

}  // namespace
}  // namespace cloudprint::auth

CP_EXPORT int ORVAGoogleCloudOAuthRenewToken(int bForce) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::auth::RenewToken(bForce); });
}
