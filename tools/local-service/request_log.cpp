/*
 * Writes time-stamped lines to stderr or to an appended file that is set aside once a line would
 * take it past its limit. Line starts the next file through the same OpenFile that Open uses,
 * under the mutex that also covers the byte count.
 */
#include "request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace lsvc {

bool RequestLog::Open(const std::string& path, long maxBytes, std::string& error) {
  if (path.empty()) return true;
  path_ = path;
  maxBytes_ = maxBytes;
  return OpenFile(error);
}

// Created 0600, and an older file made more open is closed down too: lines name accounts.
bool RequestLog::OpenFile(std::string& error) {
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat st {};
  if (fd < 0 || fchmod(fd, 0600) != 0 || fstat(fd, &st) != 0) {
    error = path_ + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  Owned<FILE> file(fdopen(fd, "a"));
  if (!file) {
    error = path_ + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  // Replaced only after every step has worked, so a failed reopening leaves Line its earlier
  // stream.
  file_ = std::move(file);
  out_ = file_.get();
  bytes_ = static_cast<long>(st.st_size);
  return true;
}

void RequestLog::Line(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = std::string(stamp) + " " + text + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // With a limit of 1000 and 980 bytes written, a 20-byte line still fits and a 21-byte one starts
  // a new file. An empty file takes a line of any length.
  if (file_ && bytes_ > 0 && bytes_ + static_cast<long>(line.size()) > maxBytes_) {
    std::string error;
    const std::string older = path_ + ".1";
    if (std::rename(path_.c_str(), older.c_str()) != 0 || !OpenFile(error)) {
      // Still the old file, past its limit: better a long log than lost lines.
      std::fprintf(stderr, "cannot start a new log file %s: %s\n", path_.c_str(), error.c_str());
    }
  }
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  bytes_ += static_cast<long>(line.size());
}

}  // namespace lsvc
