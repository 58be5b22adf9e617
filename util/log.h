// The library's one way to report a failure: a line in the system log at error priority.
#ifndef CLOUDPRINT_UTIL_LOG_H
#define CLOUDPRINT_UTIL_LOG_H

#include "util/libc_handles.h"

namespace cloudprint {

// `text` with every control character written as an escape ("\n", "\r", "\xNN"), in a new
// string; null when `text` holds none (it is its own escaped form) or memory runs out.
MallocString EscapeControls(const char* text) noexcept;

// `format` is the whole line's format, beginning "%s:%d "; the first two arguments fill it with
// the unit's name and the line of the call. "%m" is the text of errno at the call. Call sites use
// CP_LOG_ERR, which writes that prefix, so a message's format holds only the message.
void LogError(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace cloudprint

// `kUnit` is the unit's name as the system knows it (cloud_curl, google_cloud, ...), so lines stay
// stable across builds and file moves; each folder's internal header defines it, and a source
// file takes its own with a using-declaration.
#define CP_LOG_ERR(format, ...) ::cloudprint::LogError("%s:%d " format, kUnit, __LINE__, ##__VA_ARGS__)
// The same line, for a helper that reports at its caller's line.
#define CP_LOG_ERR_AT(line, format, ...) ::cloudprint::LogError("%s:%d " format, kUnit, line, ##__VA_ARGS__)

#endif
