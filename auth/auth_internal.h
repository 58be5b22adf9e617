// What the two ways of signing an account in share inside the library: their unit names, one per
// file as the system knows them.
#ifndef CLOUDPRINT_AUTH_AUTH_INTERNAL_H
#define CLOUDPRINT_AUTH_AUTH_INTERNAL_H

namespace cloudprint::auth {

namespace login {
// The unit name that opens every log line of the password login.
inline constexpr const char* kUnit = "google_cloud_login";
}  // namespace login

namespace renew {
// The unit name that opens every log line of the OAuth renewal.
inline constexpr const char* kUnit = "google_cloud_renew";
}  // namespace renew

}  // namespace cloudprint::auth

#endif
