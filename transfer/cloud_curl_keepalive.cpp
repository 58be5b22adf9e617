// The kept-alive handle that every service call goes over, with the service hosts pinned.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cloudprint.h"
#include "device_platform.h"
#include "transfer/cloud_curl_internal.h"
#include "transfer/kept_connection.h"
#include "util/boundary.h"
#include "util/curl_handles.h"
#include "util/export.h"
#include "util/libc_handles.h"
#include "util/log.h"
#include "util/settings.h"

using cloudprint::transfer::kUnit;

CP_EXPORT void* ghCurl = nullptr;

namespace cloudprint::transfer {
namespace {

constexpr long kDnsCacheSeconds = 604800;
constexpr long kTransferTimeoutSeconds = 60;
constexpr int kLookupCapacity = 64;
constexpr size_t kEntrySize = 256;

// The pinning entries given to ghCurl; they live exactly as long as the handle.
Owned<curl_slist> g_pinList;

bool AlreadyPinned(const curl_slist* list, const char* prefix) noexcept {
  for (; list != nullptr; list = list->next) {
    if (strncasecmp(list->data, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// Pins the URL's host: one entry per host and port that lists every address found, in the
// lookup's order ("host:port:addr1,addr2"), because libcurl keeps only the last entry for a
// host and port and tries the addresses of one entry in turn. The list is owned throughout, so
// entries already made are never lost when a later one cannot be; nothing here throws, and a
// failure costs only this URL's entry.
void CurlResolveListAdd(Owned<curl_slist>* list, const char* url) noexcept {
  char entry[kEntrySize];
  std::memset(entry, 0, sizeof entry);
  if (list == nullptr || url == nullptr || *url == '\0') {
    CP_LOG_ERR("Bad parameter");
    return;
  }
  MallocString copy(strdup(url));
  if (!copy) return;
  char* host = nullptr;
  long port = 0;
  if (char* scheme = strcasestr(copy.get(), "http://"); scheme != nullptr) {
    host = scheme + std::strlen("http://");
    port = 80;
  } else if (char* secure = strcasestr(copy.get(), "https://"); secure != nullptr) {
    host = secure + std::strlen("https://");
    port = 443;
  } else {
    CP_LOG_ERR("Bad url format, url=%s", copy.get());
    return;
  }
  if (char* slash = std::strchr(host, '/'); slash != nullptr) *slash = '\0';
  if (char* colon = std::strchr(host, ':'); colon != nullptr) {
    *colon = '\0';
    port = std::strtol(colon + 1, nullptr, 10);
  }

  // "host:port:", the start of the entry; a host too long for an entry gets none.
  const int prefixLength = std::snprintf(entry, sizeof entry, "%s:%ld:", host, port);
  if (prefixLength < 0 || static_cast<size_t>(prefixLength) >= sizeof entry) return;
  if (AlreadyPinned(list->get(), entry)) return;  // both service URLs on one host: pinned once

  ORVANetIPRecord records[kLookupCapacity];
  std::memset(records, 0, sizeof records);
  const int found = ORVANetLookupIP(host, records, kLookupCapacity, ORVA_NET_IPV4);
  if (found <= 0) {
    CP_LOG_ERR("query IP failed, FQDN=%s", host);
    return;
  }
  size_t used = static_cast<size_t>(prefixLength);
  bool any = false;
  for (int i = 0; i < found && i < kLookupCapacity; ++i) {
    const char* address = records[i].szAddress;
    const bool v6 = std::strchr(address, ':') != nullptr;  // libcurl reads IPv6 in brackets
    const int written =
        std::snprintf(entry + used, sizeof entry - used, v6 ? "%s[%s]" : "%s%s", any ? "," : "", address);
    if (written < 0 || static_cast<size_t>(written) >= sizeof entry - used) {
      entry[used] = '\0';  // as many whole addresses as fit
      break;
    }
    used += static_cast<size_t>(written);
    any = true;
  }
  if (!any) return;
  if (curl_slist* grown = curl_slist_append(list->get(), entry); grown != nullptr) {
    (void)list->release();  // the grown list holds it
    list->reset(grown);
  }
}

// The settings the handle keeps for every transfer; given again when it is started afresh.
void ApplyHandleSettings(CURL* curl) noexcept {
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, g_pinList.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  // HTTP/1.1 everywhere: the device's libcurl speaks nothing else, and on it the look at the kept
  // connection before each transfer sees every close (docs/kept-alive-handle.md).
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  WatchKeptConnections(curl);
}

// libcurl counts the requests it sent again on a fresh connection (after a close that crossed the
// request) on the easy handle, across transfers, and fails the sixth; only curl_easy_reset clears
// that count. Every such resend closes the connection it was sent on first, so after any close
// the handle is reset and given its settings again: the same handle, its connections and DNS
// cache kept, and each transfer starts with the whole count libcurl allows a request. A handle
// that carried a form stays a POST, as it would have.
void RestartResendCount(CURL* curl) noexcept {
  char* method = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_METHOD, &method);
  const bool post = method != nullptr && std::strcmp(method, "POST") == 0;
  curl_easy_reset(curl);
  ApplyHandleSettings(curl);
  static const char kNoBody[] = "";
  if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kNoBody);
}

void Reset() {
  if (ghCurl == nullptr) return;
  curl_easy_cleanup(static_cast<CURL*>(ghCurl));
  ghCurl = nullptr;
  ForgetKeptConnections();
  g_pinList.reset();
}

void Free() {
  Reset();
  if (gblInitCurl != 0) {
    curl_global_cleanup();
    gblInitCurl = 0;
  }
}

int RequestOnKeptAliveHandle(const char* url, const ParamPair* headers, const char* downloadDir, int https) {
  if (ghCurl == nullptr) {
    if (CurlGlobalInitOnce() == 0) {
      CP_LOG_ERR("curl init failed");
      return -1;
    }
    CurlEasy created(curl_easy_init());
    if (!created) {
      CP_LOG_ERR("init curl failed");
      return -1;
    }
    Owned<curl_slist> pins;
    CurlResolveListAdd(&pins, settings::kClientLoginUrl);
    CurlResolveListAdd(&pins, settings::kCloudPrintUrl);
    g_pinList = std::move(pins);
    ApplyHandleSettings(created.get());
    ghCurl = created.release();
  } else if (KeptConnectionClosed()) {
    RestartResendCount(static_cast<CURL*>(ghCurl));
  }
  PrepareKeptConnection(static_cast<CURL*>(ghCurl));
  return https != 0 ? ORVACurlHttps(url, headers, downloadDir, ghCurl)
                    : ORVACurlHttp(url, headers, downloadDir, ghCurl);
}

}  // namespace
}  // namespace cloudprint::transfer

CP_EXPORT void ORVACurlReset(void) { cloudprint::Guarded(kUnit, __LINE__, cloudprint::transfer::Reset); }

CP_EXPORT void ORVACurlFree(void) { cloudprint::Guarded(kUnit, __LINE__, cloudprint::transfer::Free); }

CP_EXPORT int ORVACurlRequstKeepAlive(const char* url, const ParamPair* headers, const char* downloadDir, int https) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] {
    return cloudprint::transfer::RequestOnKeptAliveHandle(url, headers, downloadDir, https);
  });
}
