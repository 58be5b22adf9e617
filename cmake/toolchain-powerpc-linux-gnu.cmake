# Cross build for the device: 32-bit big-endian PowerPC Linux, Debian's powerpc-linux-gnu
# toolchain (g++-powerpc-linux-gnu).
#
#   cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-powerpc-linux-gnu.cmake \
#         -DCLOUDPRINT_DEVICE_SYSROOT=/path/to/ppc/libraries
#
# CLOUDPRINT_DEVICE_SYSROOT   prefix holding libcurl, OpenSSL, cJSON (and GoogleTest for the
#                             tests) built for the device; scripts/cross-ppc makes one.
# CLOUDPRINT_DEVICE_TIME_BITS 64 (default): 64-bit time_t and off_t. Every library in the
#                             process must be built the same way, since OpenSSL, libcurl and
#                             glibc all pass time_t across their interfaces. Needs glibc 2.34
#                             or later on the device. 32: the C library's old 32-bit default,
#                             for a device whose own libraries were built that way.
# CLOUDPRINT_DEVICE_TRIPLE    compiler prefix, default powerpc-linux-gnu.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

# try_compile projects re-read this file; hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  CLOUDPRINT_DEVICE_SYSROOT CLOUDPRINT_DEVICE_TIME_BITS CLOUDPRINT_DEVICE_TRIPLE)

if(NOT CLOUDPRINT_DEVICE_TRIPLE)
  set(CLOUDPRINT_DEVICE_TRIPLE powerpc-linux-gnu)
endif()
if(NOT CLOUDPRINT_DEVICE_TIME_BITS)
  set(CLOUDPRINT_DEVICE_TIME_BITS 64)
endif()
if(NOT CLOUDPRINT_DEVICE_TIME_BITS MATCHES "^(32|64)$")
  message(FATAL_ERROR "CLOUDPRINT_DEVICE_TIME_BITS must be 32 or 64, not '${CLOUDPRINT_DEVICE_TIME_BITS}'")
endif()

set(CMAKE_C_COMPILER ${CLOUDPRINT_DEVICE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CLOUDPRINT_DEVICE_TRIPLE}-g++)
set(CMAKE_AR ${CLOUDPRINT_DEVICE_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CLOUDPRINT_DEVICE_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${CLOUDPRINT_DEVICE_TRIPLE}-strip CACHE FILEPATH "")

if(CLOUDPRINT_DEVICE_TIME_BITS STREQUAL "64")
  set(_cloudprint_time_flags "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
else()
  set(_cloudprint_time_flags "")
endif()
set(CMAKE_C_FLAGS_INIT "${_cloudprint_time_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_cloudprint_time_flags}")

# 64-bit atomics on 32-bit PowerPC are library calls into libatomic (OpenSSL's libcrypto makes
# them). Link it statically so the device needs no libatomic.so.1; its archive is PIC.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_LIBRARIES "-Wl,--push-state,-Bstatic -latomic -Wl,--pop-state"
      CACHE STRING "Libraries linked into every ${lang} target")
endforeach()

# Search the device libraries, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${CLOUDPRINT_DEVICE_TRIPLE})
if(CLOUDPRINT_DEVICE_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${CLOUDPRINT_DEVICE_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindCURL uses it for hints) must not answer with the build machine's packages.
if(CLOUDPRINT_DEVICE_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} "${CLOUDPRINT_DEVICE_SYSROOT}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs and gtest_discover_tests run through user-mode emulation. -L lets the emulator
# find the target's dynamic loader and C library.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CLOUDPRINT_QEMU NAMES qemu-ppc)
  if(CLOUDPRINT_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CLOUDPRINT_QEMU};-L;/usr/${CLOUDPRINT_DEVICE_TRIPLE}")
  endif()
endif()
