/*
 * Escapes a value in one pass into the caller's buffer, with room checked before each byte goes
 * out.
 */
#include "auth/form_value.h"

namespace cloudprint::auth {
namespace {
bool ChangedByFormDecoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '+' || c == '%' || c == '&' || c == '=';
}
}  // namespace

bool FormValueEscape(const char* value, char* out, size_t size) noexcept {
  static const char kHex[] = "0123456789ABCDEF";
  if (size == 0) return false;
  size_t used = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool escaped = ChangedByFormDecoding(c);
    // The `>=` keeps a byte for the NUL: "+" becomes "%2B" and fits in 4 bytes (0 + 3 < 4) but not
    // in 3.
    if (used + (escaped ? 3 : 1) >= size) {
      out[0] = '\0';
      return false;
    }
    if (escaped) {
      out[used++] = '%';
      out[used++] = kHex[c >> 4];
      out[used++] = kHex[c & 0x0F];
    } else {
      out[used++] = static_cast<char>(c);
    }
  }
  out[used] = '\0';
  return true;
}

}  // namespace cloudprint::auth
