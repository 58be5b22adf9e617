// The service's log: one time-stamped line per event, to stderr or appended to a file.
#ifndef CLOUDPRINT_LOCAL_SERVICE_REQUEST_LOG_H
#define CLOUDPRINT_LOCAL_SERVICE_REQUEST_LOG_H

#include <mutex>
#include <string>

#include "util/libc_handles.h"

namespace lsvc {

using cloudprint::Owned;

class RequestLog {
 public:
  // Empty path: stderr. Returns false and sets `error` when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);
  // Writes `text` as one line after a UTC time stamp, and flushes it.
  void Line(const std::string& text);

 private:
  std::mutex mutex_;
  Owned<FILE> file_;
  FILE* out_ = stderr;
};

}  // namespace lsvc

#endif
