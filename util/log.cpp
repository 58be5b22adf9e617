#include "util/log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/libc_handles.h"

namespace cloudprint {

void LogError(const char* format, ...) noexcept {
  const int savedErrno = errno;
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length >= 0) {
    MallocString line(static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1)));
    if (line) {
      errno = savedErrno;  // "%m" names the failure the caller saw, not one of ours
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      std::vsnprintf(line.get(), static_cast<size_t>(length) + 1, format, args);
#pragma GCC diagnostic pop
      // Passed as data: a URL or a header line in the message must not act as a format.
      syslog(LOG_ERR, "%s", line.get());
    }
  }
  va_end(args);
  errno = savedErrno;
}

}  // namespace cloudprint
