// What the fuzz targets share: a check that aborts (a wrong result is a finding, like a crash),
// the response files the targets write and the library reads, and what a body read yields.
#ifndef CPFUZZ_FUZZ_SUPPORT_H
#define CPFUZZ_FUZZ_SUPPORT_H

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudprint.h"

#define FUZZ_CHECK(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d wrong result: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace cpfuzz {

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline bool FileExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

inline void WriteFile(const char* path, const std::string& content) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  close(fd);
}

// The response files' names for this process, as a transfer forms them; the folder (RAM-backed)
// is made once.
inline void UseResponseFiles() {
  mkdir(CPFUZZ_DIR, 0700);
  std::snprintf(gszCurlHeader, sizeof gszCurlHeader, CPFUZZ_HEADER_FILE, static_cast<unsigned>(getpid()));
  std::snprintf(gszCurlBody, sizeof gszCurlBody, CPFUZZ_BODY_FILE, static_cast<unsigned>(getpid()));
}

// Two trees print alike. (cJSON_Compare takes two infinite numbers for different ones.)
inline bool SameTree(const cJSON* a, const cJSON* b) {
  char* left = cJSON_PrintUnformatted(a);
  char* right = cJSON_PrintUnformatted(b);
  FUZZ_CHECK(left != nullptr && right != nullptr);
  const bool same = std::strcmp(left, right) == 0;
  cJSON_free(left);
  cJSON_free(right);
  return same;
}

// What reading a body file gives: its lines in order, each cut at its first NUL.
inline std::string BodyAsRead(const std::string& file) {
  std::string body;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    end = end == std::string::npos ? file.size() : end + 1;
    const std::string line = file.substr(start, end - start);
    body += line.substr(0, line.find('\0'));
    start = end;
  }
  return body;
}

// The file's lines as line readers see them: without a final LF and a CR just before it (or at
// the very end of the file), then cut at the first NUL. `visit` returns false to stop.
template <typename Visit>
void ForEachLine(const std::string& file, Visit visit) {
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    const size_t next = end == std::string::npos ? file.size() : end + 1;
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!visit(line.substr(0, line.find('\0')))) return;
    start = next;
  }
}

}  // namespace cpfuzz

#endif
