// The core library's latest error triple, read the one way every caller reads it. (On a
// development machine the stand-in in platform/core_error.cpp records it.)
#ifndef CLOUDPRINT_UTIL_LATEST_CORE_ERROR_H
#define CLOUDPRINT_UTIL_LATEST_CORE_ERROR_H

#include "device_platform.h"

namespace cloudprint {

struct CoreError {
  unsigned int code;
  const char* file;
  int line;
};

// Reads code, file and line in that order, right after the failed call and before the log call:
// read inside a log call's argument list, the order would be the compiler's choice.
inline CoreError LatestCoreError() noexcept {
  CoreError error;
  error.code = OLIBCErrGet();
  error.file = OLIBCErrorGetFile();
  error.line = OLIBCErrorGetLine();
  return error;
}

}  // namespace cloudprint

#endif
