// The C boundary: nothing thrown inside the library, or inside the device libraries it calls,
// reaches a C caller, who could not catch it. Every exported function is one call of Guarded
// over the internal function that does its work: anything thrown becomes the function's failure
// result and one log line, "<unit>:<line> out of memory" or "<unit>:<line> unexpected failure",
// with the line of the exported function.
#ifndef CLOUDPRINT_UTIL_BOUNDARY_H
#define CLOUDPRINT_UTIL_BOUNDARY_H

#include <new>

#include "util/log.h"

namespace cloudprint {

// Called inside a catch block: says what was thrown.
inline void LogThrown(const char* unit, int line) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    LogError("%s:%d out of memory", unit, line);
  } catch (...) {
    LogError("%s:%d unexpected failure", unit, line);
  }
}

template <typename Result, typename Body>
Result Guarded(const char* unit, int line, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    LogThrown(unit, line);
  }
  return failure;
}

// For a function without a result: a throw ends it where it was.
template <typename Body>
void Guarded(const char* unit, int line, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    LogThrown(unit, line);
  }
}

}  // namespace cloudprint

#endif
