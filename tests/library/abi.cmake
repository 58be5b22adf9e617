# The device's view of the ABI: record layouts, the exported names, the libraries the built
# library needs, and the time type; on the build machine and on the device build alike.
cloudprint_add_test(test_abi SOURCES test_abi.cpp)
# The shipped library, read with the binutils of the target (the cross readelf when cross
# compiling), against the same export map on every build.
if(CLOUDPRINT_STATIC_CXX_RUNTIME)
  set(_abi_static_runtime 1)
else()
  set(_abi_static_runtime 0)
endif()
# The newest glibc the device is known to have, when older than the build's own C library.
set(CLOUDPRINT_DEVICE_GLIBC_CEILING "" CACHE STRING
    "Newest glibc symbol version the library may need (empty: the version of the C library built against)")
if(CLOUDPRINT_DEVICE_GLIBC_CEILING)
  set(_abi_ceiling ${CLOUDPRINT_DEVICE_GLIBC_CEILING})
else()
  set(_abi_ceiling ${CLOUDPRINT_LIBC_VERSION})
endif()
# A device build: every dependency static, the stand-in's name for the platform libraries.
if(CMAKE_CROSSCOMPILING AND CLOUDPRINT_STATIC_CXX_RUNTIME AND CLOUDPRINT_PLATFORM_STANDIN)
  set(_abi_device_needs 1)
else()
  set(_abi_device_needs 0)
endif()
target_compile_definitions(test_abi PRIVATE
  CPTEST_GLIBC_CEILING="${_abi_ceiling}"
  CPTEST_LIBC_VERSION="${CLOUDPRINT_LIBC_VERSION}"
  CPTEST_DEVICE_NEEDS=${_abi_device_needs}
  CPTEST_PROGRAM="$<TARGET_FILE:test_abi>"
  CPTEST_PLATFORM_SONAME="$<$<TARGET_EXISTS:deviceplatform>:$<$<STREQUAL:$<TARGET_PROPERTY:deviceplatform,TYPE>,SHARED_LIBRARY>:$<TARGET_SONAME_FILE_NAME:deviceplatform>>>"
  CPTEST_READELF="${CMAKE_READELF}"
  CPTEST_LIBRARY="$<TARGET_FILE:cloudprint>"
  CPTEST_EXPORT_MAP="${CLOUDPRINT_EXPORT_MAP}"
  CPTEST_STATIC_CXX_RUNTIME=${_abi_static_runtime}
  $<$<BOOL:${CLOUDPRINT_DEVICE_TIME_BITS}>:CPTEST_TIME_BITS=${CLOUDPRINT_DEVICE_TIME_BITS}>)
add_dependencies(test_abi cloudprint)

# The public header alone, compiled as C99 with every warning an error (by the target's C
# compiler, so the layout checks in it are the target's).
add_test(NAME abi_header_c99
  COMMAND ${CMAKE_C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only
          -I${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_LIST_DIR}/abi_header.c)
# Its program is the C compiler, not a program of ours: memory checks leave it out by this label.
set_tests_properties(abi_header_c99 PROPERTIES LABELS compiler)

# A C library before 2.34 ignores _TIME_BITS=64 without a word: configuring such a build for a
# 64-bit time_t must stop and say so, not build a library with the other width.
if(CMAKE_CROSSCOMPILING AND CLOUDPRINT_LIBC_VERSION AND CLOUDPRINT_LIBC_VERSION VERSION_LESS 2.34)
  add_test(NAME configure_refuses_a_time_t_the_c_library_cannot_give
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${CMAKE_CURRENT_BINARY_DIR}/wide-time -G ${CMAKE_GENERATOR}
            -Wno-dev -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCLOUDPRINT_DEVICE_SYSROOT=${CLOUDPRINT_DEVICE_SYSROOT} -DCLOUDPRINT_LIBC_SYSROOT=${CLOUDPRINT_LIBC_SYSROOT}
            -DCLOUDPRINT_DEVICE_TIME_BITS=64 -DBUILD_TESTING=OFF -DCLOUDPRINT_BUILD_TOOLS=OFF
            -DCLOUDPRINT_BUILD_EXAMPLES=OFF)
  # CMake wraps the message at word boundaries; the regular expression takes any of them.
  set_tests_properties(configure_refuses_a_time_t_the_c_library_cannot_give PROPERTIES LABELS compiler TIMEOUT 240
    PASS_REGULAR_EXPRESSION "asks[ \n]+for[ \n]+a[ \n]+64-bit[ \n]+time_t,[ \n]+but[^!]*gives[ \n]+a[ \n]+32-bit[ \n]+one")
endif()
