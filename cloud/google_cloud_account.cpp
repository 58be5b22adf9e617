// Which header table the registered account's calls carry, and the one rule that puts a login
// token into it.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cloud/google_cloud_internal.h"
#include "cloudprint.h"
#include "device_platform.h"
#include "util/boundary.h"
#include "util/export.h"
#include "util/latest_core_error.h"
#include "util/log.h"

// Changes together with gParamGCPHeader in DecideHeader: 1 goes with the OAuth table, 0 with the
// old one.
CP_EXPORT int gbOauth = 0;
CP_EXPORT ParamPair* gParamGCPHeader = nullptr;
CP_EXPORT char gszAccessToken[256] = {0};
CP_EXPORT char gszRefreshToken[256] = {0};
CP_EXPORT GoogleLoginToken gStrGoogleLogin = {};
// Authorization has no value until LoginAuthHeaderInstall points it at the login header. The null
// name ends the table and stops that function's loop.
CP_EXPORT ParamPair gOldParamGCPHeader[3] = {
    {"X-CloudPrint-Proxy", "Orvanta"},
    {"Authorization", nullptr},
    {nullptr, nullptr},
};
// Points at the token array itself, so a token written there later shows up without touching the
// table.
CP_EXPORT ParamPair gOAuthParamGCPHeader[2] = {
    {"Authorization", gszAccessToken},
    {nullptr, nullptr},
};

using cloudprint::cloud::kUnit;

namespace cloudprint::cloud {
namespace {

constexpr const char kAuthorization[] = "Authorization";

int DecideHeader() {
  GoogleAccountInfo account;
  if (ORVAPrinterGoogleInfoGet(&account) < 0) {
    const auto error = LatestCoreError();
    CP_LOG_ERR("get google account failed. [0x%04X %s:%d]", error.code, error.file, error.line);
    return -1;
  }
  // An empty password is what marks an OAuth account.
  if (account.szPassword[0] == '\0') {
    gbOauth = 1;
    gParamGCPHeader = gOAuthParamGCPHeader;
    // Clears the whole array, so no tail of a longer earlier token remains behind the new one.
    std::memset(gszRefreshToken, 0, sizeof gszRefreshToken);
    std::snprintf(gszRefreshToken, sizeof gszRefreshToken, "%s", account.szRefreshToken);
  } else {
    gbOauth = 0;
    gParamGCPHeader = gOldParamGCPHeader;
  }
  return 0;
}

}  // namespace

// The prefix is 17 characters. If the header field were 256 bytes, room would be 255 and at most
// 238 bytes of the token would be taken.
bool LoginAuthHeaderInstall() noexcept {
  // "GoogleLogin auth=" + the Auth field, cut on purpose to what the header field holds.
  static constexpr char kPrefix[] = "GoogleLogin auth=";
  char* header = gStrGoogleLogin.szHeader;
  const size_t room = sizeof gStrGoogleLogin.szHeader - 1;
  const size_t prefixLength = sizeof kPrefix - 1;
  const size_t authLength = strnlen(gStrGoogleLogin.szAuth, sizeof gStrGoogleLogin.szAuth);
  const size_t taken = authLength < room - prefixLength ? authLength : room - prefixLength;
  std::memcpy(header, kPrefix, prefixLength);
  std::memmove(header + prefixLength, gStrGoogleLogin.szAuth, taken);
  header[prefixLength + taken] = '\0';
  ParamPair* table = gParamGCPHeader;
  // The header text is already built by now, even when false is returned. The OAuth table is
  // refused because its Authorization must keep pointing at gszAccessToken.
  if (table == nullptr || table == gOAuthParamGCPHeader) return false;
  for (ParamPair* pair = table; pair->name != nullptr; ++pair) {
    if (strncasecmp(pair->name, kAuthorization, sizeof kAuthorization - 1) == 0) {
      // Stores a pointer, not a copy, so a later call that rebuilds szHeader changes what this
      // entry carries.
      pair->value = gStrGoogleLogin.szHeader;
      return true;
    }
  }
  return false;
}

}  // namespace cloudprint::cloud

CP_EXPORT int ORVAGoogleCloudDecideHeader(void) {
  // The printer service is a device library; what its stand-in may throw ends here.
  return cloudprint::Guarded(kUnit, __LINE__, -1, cloudprint::cloud::DecideHeader);
}
