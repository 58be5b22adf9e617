// Keeping access for either kind of account, and dropping what a change of account must not keep.
#include "cloud/google_cloud_internal.h"
#include "cloudprint.h"
#include "util/boundary.h"
#include "util/export.h"
#include "util/log.h"

using cloudprint::cloud::kUnit;

namespace cloudprint::cloud {
namespace {

int RenewAccess(int force) {
  if (gbOauth != 0) {
    if (ORVAGoogleCloudOAuthRenewToken(force) >= 0) return 0;
    CP_LOG_ERR("Renew Token failed");
    return -1;
  }
  // A password account (also what the flag says before any account was decided) signs in only
  // when asked to.
  if (force == 0) return 0;
  if (ORVAGoogleCloudLogin(nullptr, nullptr) == 0) return 0;
  CP_LOG_ERR("login google failed");
  return -1;
}

void Reset() {
  if (gbOauth != 0) {
    // Reads the account again: a refresh token copied anew, or a password account now.
    ORVAGoogleCloudDecideHeader();
  } else {
    ORVAGoogleCloudLoginReset();
  }
  ORVACurlReset();
}

}  // namespace
}  // namespace cloudprint::cloud

CP_EXPORT int ORVAGoogleCloudRenewAccess(int bForce) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::cloud::RenewAccess(bForce); });
}

CP_EXPORT void ORVAGoogleCloudReset(void) { cloudprint::Guarded(kUnit, __LINE__, cloudprint::cloud::Reset); }
