#include "util/log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/libc_handles.h"

namespace cloudprint {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// A log line is one line whatever text it carries: a reply's error description, a header line or
// a file's content could otherwise end the line and write one of its own. The formats hold no
// control characters, so only carried text changes.
MallocString EscapeControls(const char* text) noexcept {
  size_t length = 0;
  bool any = false;
  for (const char* p = text; *p != '\0'; ++p, ++length) any = any || IsControl(static_cast<unsigned char>(*p));
  if (!any) return MallocString();
  MallocString escaped(static_cast<char*>(std::malloc(length * 4 + 1)));
  if (!escaped) return escaped;
  char* out = escaped.get();
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      *out++ = '\\';
      *out++ = 'n';
    } else if (c == '\r') {
      *out++ = '\\';
      *out++ = 'r';
    } else if (IsControl(c)) {
      out += std::snprintf(out, 5, "\\x%02X", c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  *out = '\0';
  return escaped;
}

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
      if (MallocString oneLine = EscapeControls(line.get())) {
        syslog(LOG_ERR, "%s", oneLine.get());
      } else {
        // No control character, or no memory to escape them: the line up to the first one.
        char* end = line.get();
        while (*end != '\0' && !IsControl(static_cast<unsigned char>(*end))) ++end;
        *end = '\0';
        syslog(LOG_ERR, "%s", line.get());
      }
    }
  }
  va_end(args);
  errno = savedErrno;
}

}  // namespace cloudprint
