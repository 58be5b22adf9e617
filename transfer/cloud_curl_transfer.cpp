// One HTTP(S) transfer whose answer is left in files.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cloudprint.h"
#include "transfer/cloud_curl_internal.h"
#include "util/boundary.h"
#include "util/curl_handles.h"
#include "util/export.h"
#include "util/libc_handles.h"
#include "util/log.h"
#include "util/response_file.h"
#include "util/settings.h"

CP_EXPORT int gblInitCurl = 0;
CP_EXPORT char gszCurlHeader[128] = {0};
CP_EXPORT char gszCurlBody[128] = {0};
CP_EXPORT int gnCount = 0;

namespace cloudprint::transfer {
namespace {

constexpr long kAssumedStatus = 200;
constexpr size_t kHeaderLineSize = 2048;

// The header file as libcurl writes it, and whether the latest header line was the empty one that
// ends a header. libcurl counts a reply cut inside its header (a status line and then the end of
// the connection) as a complete transfer; its body is then empty, which for a download would be
// an empty print job reported as fetched.
struct HeaderSink {
  FILE* file = nullptr;
  bool ended = false;
};

size_t WriteHeaderLine(char* data, size_t size, size_t count, void* sink) {
  auto* header = static_cast<HeaderSink*>(sink);
  const size_t length = size * count;
  header->ended = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  return std::fwrite(data, 1, length, header->file);
}

// Gives libcurl, after the perform, no pointer into what this call frees or closes. The form body
// keeps pointing at a constant empty text, so a reused handle stays a POST exactly as it would
// have if the old text were still there; the next transfer sets every one of these again.
void DetachCallState(CURL* curl, bool postedBody) {
  static const char kNoBody[] = "";
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(stdout));
  if (postedBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kNoBody);
}

// libcurl guards each perform against SIGPIPE by ignoring it for the while (several sigaction
// calls per transfer) and bounds name look-ups with an alarm. Neither is needed where its
// resolver runs on a thread of its own, and from 7.88 on its TLS records go out through its own
// sends, which never raise SIGPIPE; an older libcurl hands the socket to the TLS library, whose
// plain writes would, so it keeps its guard there.
bool SignalsNeeded() noexcept {
  static const bool needed = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info == nullptr || (info->features & CURL_VERSION_ASYNCHDNS) == 0 || info->version_num < 0x075800;
  }();
  return needed;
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

// What one transfer holds. Members go in reverse order of declaration, which is the order the
// transfer releases them in: the handle if the call made it, the header file, the body file, the
// URL copy, the header list. Before any of them, libcurl is told to forget them.
struct Call {
  Owned<curl_slist> headerList;
  MallocString urlCopy;
  // The streams' buffers, given to them so that stdio neither allocates one nor asks the file
  // system for its block size per file; they outlive the streams, which are closed first.
  char bodyBuffer[BUFSIZ];
  char headerBuffer[BUFSIZ];
  Owned<FILE> bodyFile;
  Owned<FILE> headerFile;
  HeaderSink header;
  CurlEasy owned;
  CURL* curl = nullptr;      // the caller's handle (borrowed) or `owned`
  char* formBody = nullptr;  // inside urlCopy
  bool postedBody = false;
  unsigned pid = static_cast<unsigned>(getpid());  // one process id names all files of the call
  uid_t owner = geteuid();                         // whose files the call may use

  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (curl != nullptr) DetachCallState(curl, postedBody);
  }
};

bool TakeHandle(Call& call, CURL* handle) {
  call.curl = handle;
  if (call.curl != nullptr) return true;
  call.owned.reset(curl_easy_init());
  call.curl = call.owned.get();
  if (call.curl != nullptr) return true;
  CP_LOG_ERR("init curl failed");
  return false;
}

// Everything before the first "?" is the request URL, everything after it the form body.
bool SplitUrl(Call& call, const char* url) {
  call.urlCopy.reset(strdup(url));
  if (!call.urlCopy) return false;
  call.formBody = std::strchr(call.urlCopy.get(), '?');
  if (call.formBody != nullptr) *call.formBody++ = '\0';
  curl_easy_setopt(call.curl, CURLOPT_URL, call.urlCopy.get());
  return true;
}

bool OpenHeaderFile(Call& call) {
  std::snprintf(gszCurlHeader, sizeof gszCurlHeader, settings::kHeaderFileFormat, call.pid);
  call.headerFile = OpenResponseFileForWriting(gszCurlHeader, FileAccess::kOwnerOnly, call.owner);
  if (!call.headerFile) {
    CP_LOG_ERR("fopen failed (%m)");
    CP_LOG_ERR("prepare header failed");
    return false;
  }
  setvbuf(call.headerFile.get(), call.headerBuffer, _IOFBF, sizeof call.headerBuffer);
  call.header.file = call.headerFile.get();
  curl_easy_setopt(call.curl, CURLOPT_HEADERFUNCTION, WriteHeaderLine);
  curl_easy_setopt(call.curl, CURLOPT_HEADERDATA, static_cast<void*>(&call.header));
  return true;
}

// Header lines, form body and certificate settings: every transfer sets each of them, so nothing
// of an earlier transfer on the same handle is sent again.
bool SetRequest(Call& call, const ParamPair* headers) {
  bool listFailed = false;
  call.headerList = BuildHeaderList(headers, &listFailed);
  if (listFailed) return false;
  curl_easy_setopt(call.curl, CURLOPT_HTTPHEADER, call.headerList.get());
  if (call.formBody != nullptr) {
    curl_easy_setopt(call.curl, CURLOPT_POSTFIELDS, call.formBody);
    curl_easy_setopt(call.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(call.formBody)));
    call.postedBody = true;
  } else {
    curl_easy_setopt(call.curl, CURLOPT_POSTFIELDSIZE, 0L);
  }
  curl_easy_setopt(call.curl, CURLOPT_CAPATH, settings::kCaPath);
  curl_easy_setopt(call.curl, CURLOPT_CAINFO, settings::kCaBundle);
  curl_easy_setopt(call.curl, CURLOPT_NOPROGRESS, 1L);
  if (!SignalsNeeded()) curl_easy_setopt(call.curl, CURLOPT_NOSIGNAL, 1L);
  return true;
}

// The body file, or the next numbered download file; a download uses up its number even when
// its file cannot be opened.
bool OpenBodyFile(Call& call, const char* downloadDir) {
  if (downloadDir != nullptr && downloadDir[0] != '\0') {
    const int number = gnCount;
    gnCount = static_cast<int>(static_cast<unsigned>(number) + 1u);
    std::snprintf(gszCurlBody, sizeof gszCurlBody, "%scloud_print_%u.%d.pdf", downloadDir, call.pid, number);
    call.bodyFile = OpenResponseFileForWriting(gszCurlBody, FileAccess::kByUmask, call.owner, true);
  } else {
    std::snprintf(gszCurlBody, sizeof gszCurlBody, settings::kBodyFileFormat, call.pid);
    call.bodyFile = OpenResponseFileForWriting(gszCurlBody, FileAccess::kOwnerOnly, call.owner, true);
  }
  if (!call.bodyFile) {
    CP_LOG_ERR("fopen failed (%m)");
    CP_LOG_ERR("prepare body failed");
    return false;
  }
  setvbuf(call.bodyFile.get(), call.bodyBuffer, _IOFBF, sizeof call.bodyBuffer);
  curl_easy_setopt(call.curl, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(call.curl, CURLOPT_WRITEDATA, static_cast<void*>(call.bodyFile.get()));
  return true;
}

int Perform(Call& call) {
  const CURLcode code = curl_easy_perform(call.curl);
  if (code != CURLE_OK) return -static_cast<int>(code);
  if (!call.header.ended) return -static_cast<int>(CURLE_PARTIAL_FILE);
  long status = kAssumedStatus;  // a status libcurl cannot report counts as 200
  curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) CP_LOG_ERR("curl reponse status code=%ld", status);
  return 0;
}

int Transfer(const char* url, const ParamPair* headers, const char* downloadDir, CURL* handle) noexcept {
  if (url == nullptr) {
    CP_LOG_ERR("Bad parameter");
    return -1;
  }
  if (CurlGlobalInitOnce() == 0) {
    CP_LOG_ERR("curl init failed");
    return -1;
  }
  Call call;
  if (!TakeHandle(call, handle) || !SplitUrl(call, url) || !OpenHeaderFile(call) || !SetRequest(call, headers) ||
      !OpenBodyFile(call, downloadDir)) {
    return -1;
  }
  return Perform(call);
}

}  // namespace
}  // namespace cloudprint::transfer

using cloudprint::transfer::kUnit;

// Both schemes take the same transfer: the URL says which.
CP_EXPORT int ORVACurlHttps(const char* url, const ParamPair* headers, const char* downloadDir, void* handle) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] {
    return cloudprint::transfer::Transfer(url, headers, downloadDir, static_cast<CURL*>(handle));
  });
}

CP_EXPORT int ORVACurlHttp(const char* url, const ParamPair* headers, const char* downloadDir, void* handle) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] {
    return cloudprint::transfer::Transfer(url, headers, downloadDir, static_cast<CURL*>(handle));
  });
}

namespace cloudprint::transfer {

int CurlGlobalInitOnce() noexcept {
  if (gblInitCurl != 0) return gblInitCurl;
  if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
    gblInitCurl = 1;
    return 1;
  }
  CP_LOG_ERR("init curl failed");
  return gblInitCurl;
}

}  // namespace cloudprint::transfer
