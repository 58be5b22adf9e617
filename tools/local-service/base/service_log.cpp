#include "base/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace lsvc {

bool ServiceLog::Open(const std::string& path, long maxBytes, std::string& error) {
  if (path.empty()) return true;
  path_ = path;
  maxBytes_ = maxBytes;
  return OpenFile(error);
}

// A regular file is created 0600, and one of the service's own user made more open earlier is
// closed down again: lines name accounts. A character device, a FIFO or a terminal is written
// as it is, never changed nor moved aside. Nothing else is written: a symbolic link (it is not
// followed), a block device, a regular file of another user.
bool ServiceLog::OpenFile(std::string& error) {
  // Without O_NONBLOCK a FIFO with no reader would hold the start for good.
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = path_ + ": " +
            (errno == ELOOP   ? std::string("is a symbolic link; give the file itself")
             : errno == ENXIO ? std::string("a FIFO that no one reads")
                              : std::string(std::strerror(errno)));
    return false;
  }
  Owned<FILE> file(fdopen(fd, "a"));
  if (!file) {
    error = path_ + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = path_ + ": " + std::strerror(errno);
    return false;
  }
  regular_ = S_ISREG(st.st_mode);
  if (regular_ && st.st_uid != geteuid()) {
    error = path_ + ": belongs to another user; the log is written only to a file of this one";
    return false;
  }
  if (!regular_ && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    error = path_ + ": neither a file, a character device nor a FIFO";
    return false;
  }
  if (regular_ && (st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
    error = path_ + ": " + std::strerror(errno);
    return false;
  }
  file_ = std::move(file);
  out_ = file_.get();
  bytes_ = regular_ ? static_cast<long>(st.st_size) : 0;
  return true;
}

void ServiceLog::Line(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = std::string(stamp) + " " + text + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ && regular_ && bytes_ > 0 && bytes_ + static_cast<long>(line.size()) > maxBytes_) {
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
