#include "request_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace lsvc {

bool RequestLog::Open(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  Owned<FILE> file(std::fopen(path.c_str(), "ae"));
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  file_ = std::move(file);
  out_ = file_.get();
  return true;
}

void RequestLog::Line(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "%s %s\n", stamp, text.c_str());
  std::fflush(out_);
}

}  // namespace lsvc
