// The service's log: one time-stamped line per event, to stderr or appended to a file. A regular
// file is private (mode 0600) and kept to a size: once a line would take it past its limit it is
// moved to "<file>.1" (replacing the one before) and begun anew, so at most twice the limit is
// kept. A character device or a FIFO is written as it is.
#ifndef CLOUDPRINT_LOCAL_SERVICE_SERVICE_LOG_H
#define CLOUDPRINT_LOCAL_SERVICE_SERVICE_LOG_H

#include <mutex>
#include <string>

#include "util/libc_handles.h"

namespace lsvc {

using cloudprint::Owned;

class ServiceLog {
 public:
  // Empty path: stderr. Returns false and sets `error` when the file cannot be opened.
  bool Open(const std::string& path, long maxBytes, std::string& error);
  // Writes `text` as one line after a UTC time stamp, and flushes it.
  void Line(const std::string& text);

 private:
  bool OpenFile(std::string& error);

  std::mutex mutex_;
  std::string path_;
  long maxBytes_ = 0;
  long bytes_ = 0;        // in the file now
  bool regular_ = false;  // a regular file: private, and moved aside when full
  Owned<FILE> file_;
  FILE* out_ = stderr;
};

}  // namespace lsvc

#endif
