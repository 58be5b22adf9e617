// What the cloud print client and the account authentication share inside the library.
#ifndef CLOUDPRINT_CLOUD_GOOGLE_CLOUD_INTERNAL_H
#define CLOUDPRINT_CLOUD_GOOGLE_CLOUD_INTERNAL_H

namespace cloudprint::cloud {

// Formats "GoogleLogin auth=<Auth>" into the login block's header value and points the current
// header table's first Authorization pair at it. True when a pair received the value; false with
// no current table, no Authorization pair, or the OAuth table current: an OAuth account sends its
// access token and nothing else, so a login token is never installed there.
bool LoginAuthHeaderInstall() noexcept;

// The unit name that opens every log line of the cloud print client.
inline constexpr const char* kUnit = "google_cloud";

}  // namespace cloudprint::cloud

#endif
