# Cross build for the device: 32-bit big-endian PowerPC Linux, Debian's powerpc-linux-gnu
# toolchain (g++-powerpc-linux-gnu).
#
#   cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-powerpc-linux-gnu.cmake \
#         -DCLOUDPRINT_DEVICE_SYSROOT=/path/to/ppc/libraries
#
# CLOUDPRINT_DEVICE_SYSROOT   prefix holding libcurl, OpenSSL, cJSON (and GoogleTest for the
#                             tests) built for the device; scripts/cross-ppc makes one.
# CLOUDPRINT_DEVICE_TIME_BITS 64 (default): 64-bit time_t. Every library in the process must be
#                             built the same way, since OpenSSL, libcurl and glibc all pass
#                             time_t across their interfaces. Needs glibc 2.34 or later on the
#                             device (configure fails when the C library gives another width).
#                             32: the C library's old 32-bit default, for a device whose own
#                             libraries were built that way. File offsets are 64 bits either way.
# CLOUDPRINT_LIBC_SYSROOT     the device's C library when it is not the cross compiler's own: a
#                             folder laid out as /usr/powerpc-linux-gnu (include/, lib/), for
#                             example an older glibc unpacked from its packages. Its headers, start
#                             files and libraries replace the compiler's (--sysroot alone would
#                             keep the compiler's own headers and libraries), and the emulator
#                             loads its loader and C library. Older than the compiler's own C
#                             library, every C++ target links the C++ runtime statically (the
#                             shared one needs the compiler's C library) and gets the hidden
#                             stand-ins of util/libc_compat.c (cmake/libc_compat.cmake).
# CLOUDPRINT_DEVICE_TRIPLE    compiler prefix, default powerpc-linux-gnu.
#
# Sets for the project: CLOUDPRINT_LIBC_INCLUDE_DIR (the C library's headers) and
# CLOUDPRINT_COMPILER_LIBC_VERSION (the version of the C library the compiler and its runtime
# libraries were built against).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

# try_compile projects re-read this file; hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  CLOUDPRINT_DEVICE_SYSROOT CLOUDPRINT_DEVICE_TIME_BITS CLOUDPRINT_DEVICE_TRIPLE CLOUDPRINT_LIBC_SYSROOT)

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

# Large-file offsets on both widths: with a 32-bit off_t, readdir and stat fail with EOVERFLOW on
# file systems whose inode numbers or sizes do not fit (ext4 seen from qemu-user on a 64-bit
# kernel, large media on the device).
set(_cloudprint_flags "-D_FILE_OFFSET_BITS=64")
if(CLOUDPRINT_DEVICE_TIME_BITS STREQUAL "64")
  string(APPEND _cloudprint_flags " -D_TIME_BITS=64")
endif()
set(_cloudprint_link_flags "")
# On PowerPC the linker would otherwise call __tls_get_addr_opt (GLIBC_2.22) for thread-local
# variables: the plain __tls_get_addr runs on every glibc.
string(APPEND _cloudprint_link_flags " -Wl,--no-tls-get-addr-optimize")

# The version of the glibc whose features.h is in <dir>, empty when there is none.
function(_cloudprint_glibc_version dir out)
  set(version "")
  if(EXISTS "${dir}/features.h")
    file(STRINGS "${dir}/features.h" lines REGEX "^#define[ \t]+__GLIBC(_MINOR)?__[ \t]+[0-9]+")
    if(lines MATCHES "__GLIBC__[ \t]+([0-9]+)")
      set(major ${CMAKE_MATCH_1})
      if(lines MATCHES "__GLIBC_MINOR__[ \t]+([0-9]+)")
        set(version "${major}.${CMAKE_MATCH_1}")
      endif()
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

set(_cloudprint_own_libc /usr/${CLOUDPRINT_DEVICE_TRIPLE})
_cloudprint_glibc_version(${_cloudprint_own_libc}/include CLOUDPRINT_COMPILER_LIBC_VERSION)
set(CLOUDPRINT_LIBC_INCLUDE_DIR ${_cloudprint_own_libc}/include)
if(CLOUDPRINT_LIBC_SYSROOT)
  if(NOT EXISTS "${CLOUDPRINT_LIBC_SYSROOT}/include/features.h" OR NOT EXISTS "${CLOUDPRINT_LIBC_SYSROOT}/lib")
    message(FATAL_ERROR "CLOUDPRINT_LIBC_SYSROOT=${CLOUDPRINT_LIBC_SYSROOT} holds no C library "
                        "(include/features.h and lib/ are missing)")
  endif()
  set(CLOUDPRINT_LIBC_INCLUDE_DIR ${CLOUDPRINT_LIBC_SYSROOT}/include)
  # The compiler's own search list with its C library's folders replaced by the sysroot's: its
  # C++ and compiler folders stay, in their order, so libstdc++'s #include_next still works.
  get_filename_component(_cloudprint_own_include ${_cloudprint_own_libc}/include REALPATH)
  foreach(lang C CXX)
    if(lang STREQUAL "C")
      set(_cloudprint_driver ${CLOUDPRINT_DEVICE_TRIPLE}-gcc -xc)
    else()
      set(_cloudprint_driver ${CLOUDPRINT_DEVICE_TRIPLE}-g++ -xc++)
    endif()
    execute_process(COMMAND ${_cloudprint_driver} -E -v /dev/null
                    OUTPUT_QUIET ERROR_VARIABLE _cloudprint_v RESULT_VARIABLE _cloudprint_rc)
    if(NOT _cloudprint_rc EQUAL 0 OR NOT _cloudprint_v MATCHES "<[.][.][.]> search starts here:\n(.*)\nEnd of search list")
      message(FATAL_ERROR "cannot read the include folders of ${_cloudprint_driver}: ${_cloudprint_v}")
    endif()
    string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" _cloudprint_dirs "${CMAKE_MATCH_1}")
    set(_cloudprint_inc "-nostdinc")
    foreach(d IN LISTS _cloudprint_dirs)
      string(STRIP "${d}" d)
      get_filename_component(_cloudprint_real "${d}" REALPATH)
      if(d STREQUAL "" OR _cloudprint_real STREQUAL "/usr/include")
        continue()  # the build machine's headers: never the device's
      elseif(_cloudprint_real STREQUAL _cloudprint_own_include)
        string(APPEND _cloudprint_inc " -isystem${CLOUDPRINT_LIBC_INCLUDE_DIR}")
      else()
        string(APPEND _cloudprint_inc " -isystem${_cloudprint_real}")
      endif()
    endforeach()
    set(_cloudprint_${lang}_includes "${_cloudprint_inc}")
  endforeach()
  # Start files (-B), libraries (-L) and the libraries they need in turn come from the sysroot.
  set(_cloudprint_lib ${CLOUDPRINT_LIBC_SYSROOT}/lib)
  string(APPEND _cloudprint_link_flags " -B${_cloudprint_lib} -L${_cloudprint_lib} -Wl,-rpath-link,${_cloudprint_lib}")
  _cloudprint_glibc_version(${CLOUDPRINT_LIBC_INCLUDE_DIR} _cloudprint_libc_version)
  if(CLOUDPRINT_COMPILER_LIBC_VERSION AND _cloudprint_libc_version VERSION_LESS CLOUDPRINT_COMPILER_LIBC_VERSION)
    # The compiler's libstdc++.so and libgcc_s.so need its own, newer C library.
    string(APPEND _cloudprint_link_flags " -static-libstdc++ -static-libgcc")
  endif()
endif()
set(CMAKE_C_FLAGS_INIT "${_cloudprint_flags} ${_cloudprint_C_includes}")
set(CMAKE_CXX_FLAGS_INIT "${_cloudprint_flags} ${_cloudprint_CXX_includes}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${_cloudprint_link_flags}")
endforeach()

# 64-bit atomics on 32-bit PowerPC are library calls into libatomic (OpenSSL's libcrypto makes
# them). Link it statically so the device needs no libatomic.so.1; its archive is PIC.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_LIBRARIES "-Wl,--push-state,-Bstatic -latomic -Wl,--pop-state"
      CACHE STRING "Libraries linked into every ${lang} target")
endforeach()

# Search the device libraries, never the build machine's.
if(CLOUDPRINT_LIBC_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${CLOUDPRINT_LIBC_SYSROOT})
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${CLOUDPRINT_DEVICE_TRIPLE})
endif()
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
    if(CLOUDPRINT_LIBC_SYSROOT)
      set(CMAKE_CROSSCOMPILING_EMULATOR "${CLOUDPRINT_QEMU};-L;${CLOUDPRINT_LIBC_SYSROOT}")
    else()
      set(CMAKE_CROSSCOMPILING_EMULATOR "${CLOUDPRINT_QEMU};-L;/usr/${CLOUDPRINT_DEVICE_TRIPLE}")
    endif()
  endif()
endif()
