#include "core_error.h"

#include "device_platform.h"

namespace {
// One thread uses the library (and these services); the latest failure wins.
unsigned int g_code = OLIBC_ERR_NONE;
const char* g_file = "";
int g_line = 0;
}  // namespace

namespace device_platform {
void SetError(unsigned int code, const char* file, int line) noexcept {
  g_code = code;
  g_file = file;
  g_line = line;
}
}  // namespace device_platform

extern "C" {
__attribute__((visibility("default"))) unsigned int OLIBCErrGet(void) { return g_code; }
__attribute__((visibility("default"))) const char* OLIBCErrorGetFile(void) { return g_file; }
__attribute__((visibility("default"))) int OLIBCErrorGetLine(void) { return g_line; }
}
