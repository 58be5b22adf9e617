// A value for a form body that a form decoder hands back byte for byte.
#ifndef CLOUDPRINT_AUTH_FORM_VALUE_H
#define CLOUDPRINT_AUTH_FORM_VALUE_H

#include <cstddef>

namespace cloudprint::auth {

// The most a value of `length` bytes can grow to, its NUL included.
constexpr size_t FormValueSize(size_t length) { return 3 * length + 1; }

// Copies `value` into `out` with "%XX" in place of exactly the bytes form decoding would change
// or split at: '+', '%', '&', '=', space, control characters and bytes outside printable ASCII.
// Everything else (letters, digits, "-_./~" and the other printable characters) is copied as it
// is, so the tokens services issue travel unchanged. False, with `out` emptied, when it does not
// fit in `size` bytes.
bool FormValueEscape(const char* value, char* out, size_t size) noexcept;

}  // namespace cloudprint::auth

#endif
