// Values the library stores from a reply and later sends in a request header line as they are.
#ifndef CLOUDPRINT_UTIL_HEADER_VALUE_H
#define CLOUDPRINT_UTIL_HEADER_VALUE_H

#include <cstdio>
#include <cstring>

namespace cloudprint {

// How much of `text` a stored value keeps: everything before the first CR or LF. A CR or LF in a
// header value would end the line and start one the server wrote.
inline size_t HeaderValueLength(const char* text) noexcept { return std::strcspn(text, "\r\n"); }

// Copies the value that `text` starts with into `field`, cut to the field's size.
template <size_t N>
void CopyHeaderValue(char (&field)[N], const char* text) noexcept {
  std::snprintf(field, N, "%.*s", static_cast<int>(HeaderValueLength(text)), text);
}

}  // namespace cloudprint

#endif
