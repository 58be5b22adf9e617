// The C boundary: nothing thrown inside the library, or inside the device libraries it calls,
// reaches a C caller, who could not catch it. An exported function that calls code which may
// throw runs its body through Guarded, which turns anything thrown into the function's failure
// result and one log line.
#ifndef CLOUDPRINT_UTIL_BOUNDARY_H
#define CLOUDPRINT_UTIL_BOUNDARY_H

#include <new>

#include "util/log.h"

namespace cloudprint {

template <typename Result, typename Body>
Result Guarded(const char* unit, int line, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    LogError("%s:%d out of memory", unit, line);
  } catch (...) {
    LogError("%s:%d unexpected failure", unit, line);
  }
  return failure;
}

}  // namespace cloudprint

#endif
