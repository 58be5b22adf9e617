// One HTTP(S) transfer whose answer is left in files.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cloudprint.h"
#include "transfer/cloud_curl_internal.h"
#include "util/export.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/tmp_file.h"

using cloudprint::Owned;
using cloudprint::CurlEasy;
using cloudprint::MallocString;


CP_EXPORT int gblInitCurl = 0;
CP_EXPORT char gszCurlHeader[128] = {0};
CP_EXPORT char gszCurlBody[128] = {0};
CP_EXPORT int gnCount = 0;

namespace cloudprint::transfer {
namespace {

constexpr long kAssumedStatus = 200;
constexpr size_t kHeaderLineSize = 2048;

// Gives libcurl, after the perform, no pointer into what this call frees or closes. The form body
// keeps pointing at a constant empty text, so a reused handle stays a POST exactly as it would
// have if the old text were still there; the next transfer sets every one of these again.
void DetachCallState(CURL* curl, bool postedBody) {
  static const char kNoBody[] = "";
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(stdout));
  if (postedBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kNoBody);
}

Owned<curl_slist> BuildHeaderList(const ParamPair* headers, bool* failed) {
  Owned<curl_slist> list;
  *failed = false;
  if (headers == nullptr || headers[0].name == nullptr) return list;
  char line[kHeaderLineSize];
  for (const ParamPair* pair = headers; pair->name != nullptr; ++pair) {
    // A pair without a value (the password table before any login) has nothing to send.
    if (pair->value == nullptr) continue;
    std::memset(line, 0, sizeof line);
    std::snprintf(line, sizeof line, "%s: %s", pair->name, pair->value);
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) {
      *failed = true;
      return list;
    }
    list.release();
    list.reset(grown);
  }
  return list;
}

int Transfer(const char* url, const ParamPair* headers, const char* downloadDir, CURL* handle) noexcept {
  long status = kAssumedStatus;
  if (url == nullptr) {
    CP_LOG_ERR("%s:%d Bad parameter");
    return -1;
  }
  if (CurlGlobalInitOnce() == 0) {
    CP_LOG_ERR("%s:%d curl init failed");
    return -1;
  }
  // Declared so that every path releases in this order: the handle if this call made it, the
  // header file, the body file, the URL copy, the header list. The caller's handle is borrowed.
  Owned<curl_slist> headerList;
  MallocString urlCopy;
  Owned<FILE> bodyFile;
  Owned<FILE> headerFile;
  CurlEasy owned;
  CURL* curl = handle;
  if (curl == nullptr) {
    owned.reset(curl_easy_init());
    curl = owned.get();
    if (curl == nullptr) {
      CP_LOG_ERR("%s:%d init curl failed");
      return -1;
    }
  }

  urlCopy.reset(strdup(url));
  if (!urlCopy) return -1;
  char* body = std::strchr(urlCopy.get(), '?');
  long bodyLength = 0;
  if (body != nullptr) {
    *body++ = '\0';
    bodyLength = static_cast<long>(std::strlen(body));
  }
  curl_easy_setopt(curl, CURLOPT_URL, urlCopy.get());

  std::snprintf(gszCurlHeader, sizeof gszCurlHeader, settings::kHeaderFileFormat, static_cast<unsigned>(getpid()));
  headerFile.reset(OpenPrivateTmpFile(gszCurlHeader));
  if (!headerFile) {
    CP_LOG_ERR("%s:%d fopen failed (%m)");
    CP_LOG_ERR("%s:%d prepare header failed");
    return -1;
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(headerFile.get()));

  bool listFailed = false;
  headerList = BuildHeaderList(headers, &listFailed);
  if (listFailed) {
    DetachCallState(curl, false);
    return -1;
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());

  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, bodyLength);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_CAPATH, settings::kCaPath);
  curl_easy_setopt(curl, CURLOPT_CAINFO, settings::kCaBundle);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);

  const bool download = downloadDir != nullptr && downloadDir[0] != '\0';
  if (download) {
    const int number = gnCount;
    gnCount = static_cast<int>(static_cast<unsigned>(number) + 1u);
    std::snprintf(gszCurlBody, sizeof gszCurlBody, "%scloud_print_%u.%d.pdf", downloadDir,
                  static_cast<unsigned>(getpid()), number);
    bodyFile.reset(std::fopen(gszCurlBody, "w+"));
  } else {
    std::snprintf(gszCurlBody, sizeof gszCurlBody, settings::kBodyFileFormat, static_cast<unsigned>(getpid()));
    bodyFile.reset(OpenPrivateTmpFile(gszCurlBody));
  }
  if (!bodyFile) {
    CP_LOG_ERR("%s:%d fopen failed (%m)");
    CP_LOG_ERR("%s:%d prepare body failed");
    DetachCallState(curl, body != nullptr);
    return -1;
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(bodyFile.get()));

  const CURLcode code = curl_easy_perform(curl);
  int result = 0;
  if (code != CURLE_OK) {
    result = -static_cast<int>(code);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) CP_LOG_ERR("%s:%d curl reponse status code=%ld", status);
  }
  DetachCallState(curl, body != nullptr);
  return result;
}

}  // namespace
}  // namespace cloudprint::transfer

CP_EXPORT int ORVACurlHttps(const char* url, const ParamPair* headers, const char* downloadDir, void* handle) {
  return cloudprint::transfer::Transfer(url, headers, downloadDir, static_cast<CURL*>(handle));
}

CP_EXPORT int ORVACurlHttp(const char* url, const ParamPair* headers, const char* downloadDir, void* handle) {
  return ORVACurlHttps(url, headers, downloadDir, handle);
}

namespace cloudprint::transfer {

int CurlGlobalInitOnce() noexcept {
  if (gblInitCurl != 0) return gblInitCurl;
  if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
    gblInitCurl = 1;
    return 1;
  }
  CP_LOG_ERR("%s:%d init curl failed");
  return gblInitCurl;
}

}  // namespace cloudprint::transfer
