// Service calls: a URL with a parameter table posted over the kept-alive handle, and the login
// token that the service refreshes through a response header.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "cloud/google_cloud_internal.h"
#include "cloudprint.h"
#include "device_platform.h"
#include "util/boundary.h"
#include "util/export.h"
#include "util/header_value.h"
#include "util/latest_core_error.h"
#include "util/libc_handles.h"
#include "util/log.h"
#include "util/response_file.h"

using cloudprint::cloud::kUnit;

namespace cloudprint::cloud {
namespace {

// Parameters whose values never reach the log.
const char* const kSecretNames[] = {"Passwd", "client_secret", "refresh_token"};

bool IsSecretName(const char* name) {
  for (const char* secret : kSecretNames) {
    if (std::strcmp(name, secret) == 0) return true;
  }
  return false;
}

// The text being built. `counter` is the core library's, passed back to it unchanged and never
// read here (its meaning is the platform's); `length` is what this builder appended, counted by
// itself, and is what the masking relies on.
struct BuiltText {
  MallocString text;
  int counter = 0;
  size_t length = 0;
};

// Appends one piece; a failure is logged with the line of the caller's append.
bool Append(BuiltText* built, const char* piece, int line) {
  char* text = built->text.release();
  const int rc = OLIBCStrCat(&text, &built->counter, piece);
  built->text.reset(text);
  if (rc < 0) {
    const auto error = LatestCoreError();
    CP_LOG_ERR_AT(line, "string cat failed.[0x%04X %s:%d]", error.code, error.file, error.line);
    return false;
  }
  built->length += std::strlen(piece);
  return true;
}

void Stars(char* from, char* to) {
  for (; from < to; ++from) *from = '*';
}

// Masks, in place, every value of a secret parameter: wherever one of the names stands at a
// parameter boundary (just after "?" or "&", followed by "="), up to the next "&" or the end.
// `known` are the spans of secret values as the table gave them, masked whole even when a value
// itself holds an "&". The text keeps its length, so the log still shows how long each was.
void MaskSecrets(char* text, const std::vector<std::pair<size_t, size_t>>& known) {
  const size_t length = std::strlen(text);
  for (const auto& [start, count] : known) {
    if (start + count <= length) Stars(text + start, text + start + count);
  }
  for (char* p = text; *p != '\0'; ++p) {
    if (*p != '?' && *p != '&') continue;
    char* name = p + 1;
    for (const char* secret : kSecretNames) {
      const size_t n = std::strlen(secret);
      if (std::strncmp(name, secret, n) != 0 || name[n] != '=') continue;
      char* value = name + n + 1;
      char* end = value;
      while (*end != '\0' && *end != '&') ++end;
      Stars(value, end);
      p = end - 1;  // the scan goes on at the "&" that ends this value
      break;
    }
  }
}

// Copies the value of an "Update-Client-Auth" line into the Auth field; -1 for a line without
// ": ", which is logged with its value hidden (it is a credential), 1 when the line was taken.
int TakeUpdatedAuth(char* line) {
  const char* separator = std::strstr(line, ": ");
  if (separator == nullptr) {
    char* colon = std::strchr(line, ':');
    Stars(colon != nullptr ? colon + 1 : line + 18, line + std::strlen(line));
    CP_LOG_ERR("Bad format, line=%s", line);
    return -1;
  }
  cloudprint::CopyHeaderValue(gStrGoogleLogin.szAuth, separator + 2);
  return 1;
}

// The URL and, after a "?", the parameters with values as "name=value" pairs joined by "&".
// `secretSpans` receives where each secret value stands, for the masking.
bool BuildUrl(BuiltText* built, std::vector<std::pair<size_t, size_t>>* secretSpans, const char* url,
              const ParamPair* params) {
  if (!Append(built, url, __LINE__)) return false;
  // A null table is an empty one; a pair without a value has nothing to send, as in header
  // tables, and is left out.
  bool first = true;
  for (const ParamPair* pair = params; pair != nullptr && pair->name != nullptr; ++pair) {
    if (pair->value == nullptr) continue;
    // Each append on a line of its own: a failed one is logged with the line it stands on.
    if (first) {
      if (!Append(built, "?", __LINE__)) return false;
    } else {
      if (!Append(built, "&", __LINE__)) return false;
    }
    first = false;
    if (!Append(built, pair->name, __LINE__)) return false;
    if (!Append(built, "=", __LINE__)) return false;
    const size_t valueStart = built->length;
    if (!Append(built, pair->value, __LINE__)) return false;
    if (IsSecretName(pair->name)) secretSpans->emplace_back(valueStart, built->length - valueStart);
  }
  return true;
}

// The URL with its parameters posted over the kept-alive handle; a completed call takes over a
// login token the service refreshed.
int Request(const char* url, const ParamPair* params, const ParamPair* headers) {
  if (url == nullptr) {
    CP_LOG_ERR("Bad Parameter!!");
    return -1;
  }
  const int https = std::strstr(url, "https") != nullptr ? 1 : 0;
  BuiltText built;
  std::vector<std::pair<size_t, size_t>> secretSpans;
  if (!BuildUrl(&built, &secretSpans, url, params)) return -1;
  const int result = ORVACurlRequstKeepAlive(built.text.get(), headers, nullptr, https);
  if (result >= 0) {
    ORVAGoogleCloudLoginAuthUpdate();
    return 0;
  }
  if (result == -1) {
    MaskSecrets(built.text.get(), secretSpans);
    CP_LOG_ERR("get url failed, url=%s", built.text.get());
    return -1;
  }
  return result;
}

int LoginAuthUpdate() {
  ResponseFileReader reader;
  if (!reader.Open(gszCurlHeader)) {
    CP_LOG_ERR("fopen failed. (%m)");
    return -1;
  }
  for (;;) {
    const auto step = reader.NextLine();
    // A read that fails may have hidden the line that mattered: nothing is taken over or
    // installed on what was read so far.
    if (step == ResponseFileReader::Step::kFailed) return -1;
    if (step == ResponseFileReader::Step::kEnd) break;
    reader.CutLineEnd();
    if (strncasecmp(reader.line(), "Update-Client-Auth", 18) != 0) continue;
    if (TakeUpdatedAuth(reader.line()) < 0) return -1;
    break;  // only the first such line counts
  }
  if (gStrGoogleLogin.szAuth[0] == '\0') return -1;
  return LoginAuthHeaderInstall() ? 0 : -1;
}

}  // namespace
}  // namespace cloudprint::cloud

CP_EXPORT int ORVAGoogleCloudRequest(const char* url, const ParamPair* params, const ParamPair* headers) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::cloud::Request(url, params, headers); });
}

CP_EXPORT int ORVAGoogleCloudLoginAuthUpdate(void) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, cloudprint::cloud::LoginAuthUpdate);
}
