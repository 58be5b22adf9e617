# Prints the compiler and linker flags the toolchain file gives the project, for the parts of the
# dependency sysroot that are not built with CMake (OpenSSL, SQLite), so that they are compiled
# against the same C library with the same type widths:
#   cmake -DCLOUDPRINT_DEVICE_TIME_BITS=.. [-DCLOUDPRINT_LIBC_SYSROOT=..] -P cmake/toolchain-flags.cmake
# prints "cflags=<flags>", "ldflags=<flags>" and "emulator=<command>", one a line.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-powerpc-linux-gnu.cmake)
string(STRIP "${CMAKE_C_FLAGS_INIT}" _cflags)
string(STRIP "${CMAKE_SHARED_LINKER_FLAGS_INIT}" _ldflags)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
message("cflags=${_cflags}")
message("ldflags=${_ldflags}")
message("emulator=${_emulator}")
