// What the credential codec and the printer eligibility share inside the library.
#ifndef CLOUDPRINT_UTIL_UTIL_INTERNAL_H
#define CLOUDPRINT_UTIL_UTIL_INTERNAL_H

namespace cloudprint::util {

// The unit name that opens every log line of the codec and the printer eligibility.
inline constexpr const char* kUnit = "util";

}  // namespace cloudprint::util

#endif
