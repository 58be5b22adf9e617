// Keeping access for either kind of account, and dropping what a change of account must not keep.
#include "cloudprint.h"
#include "util/export.h"
#include "util/log.h"

namespace {
constexpr const char* kUnit = "google_cloud";
}  // namespace

CP_EXPORT int ORVAGoogleCloudRenewAccess(int bForce) {
  if (gbOauth != 0) {
    if (ORVAGoogleCloudOAuthRenewToken(bForce) >= 0) return 0;
    CP_LOG_ERR("Renew Token failed");
    return -1;
  }
  // A password account (also what the flag says before any account was decided) signs in only
  // when asked to.
  if (bForce == 0) return 0;
  if (ORVAGoogleCloudLogin(nullptr, nullptr) == 0) return 0;
  CP_LOG_ERR("login google failed");
  return -1;
}

CP_EXPORT void ORVAGoogleCloudReset(void) {
  if (gbOauth != 0) {
    // Reads the account again: a refresh token copied anew, or a password account now.
    ORVAGoogleCloudDecideHeader();
  } else {
    ORVAGoogleCloudLoginReset();
  }
  ORVACurlReset();
}
