// The error triple shared by the stand-ins: code, source file and line of the latest failure.
#ifndef DEVICE_PLATFORM_CORE_ERROR_H
#define DEVICE_PLATFORM_CORE_ERROR_H

namespace device_platform {
void SetError(unsigned int code, const char* file, int line) noexcept;
}  // namespace device_platform

// `unit` is the stand-in's own short file name, so the triple reads the same in every build.
#define DEVICE_FAIL(unit, code) ::device_platform::SetError((code), (unit), __LINE__)

#endif
