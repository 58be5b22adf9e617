// What the transfer engine, the kept-alive handle and the response files share.
#ifndef CLOUDPRINT_TRANSFER_CLOUD_CURL_INTERNAL_H
#define CLOUDPRINT_TRANSFER_CLOUD_CURL_INTERNAL_H

namespace cloudprint::transfer {

// The unit name that opens every log line of the transfer layer.
inline constexpr const char* kUnit = "cloud_curl";

// Makes sure libcurl's global state is initialised: 1 when it is, 0 when initialisation failed.
int CurlGlobalInitOnce() noexcept;

}  // namespace cloudprint::transfer

#endif
