# The C library this build compiles against, as the compiler sees it with the build's flags: its
# version (CLOUDPRINT_LIBC_VERSION) and the widths of time_t and off_t it gives
# (CLOUDPRINT_TIME_T_BITS, CLOUDPRINT_OFF_T_BITS). A device build that asks for a time_t width
# (CLOUDPRINT_DEVICE_TIME_BITS) must get it: glibc before 2.34 ignores _TIME_BITS=64 without a
# word and gives a 32-bit time_t, which only a layout test would notice.
include(CheckTypeSize)

separate_arguments(_cp_c_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
execute_process(COMMAND ${CMAKE_C_COMPILER} ${_cp_c_flags} -dM -E -include features.h -xc /dev/null
                OUTPUT_VARIABLE _cp_macros ERROR_VARIABLE _cp_error RESULT_VARIABLE _cp_rc)
if(_cp_rc EQUAL 0 AND _cp_macros MATCHES "#define __GLIBC__ ([0-9]+)")
  set(_cp_major ${CMAKE_MATCH_1})
  string(REGEX MATCH "#define __GLIBC_MINOR__ ([0-9]+)" _cp_minor "${_cp_macros}")
  set(CLOUDPRINT_LIBC_VERSION "${_cp_major}.${CMAKE_MATCH_1}" CACHE INTERNAL "glibc version compiled against")
else()
  set(CLOUDPRINT_LIBC_VERSION "" CACHE INTERNAL "glibc version compiled against")
endif()

# One cached answer per set of flags, so a changed width or C library is asked again.
string(MD5 _cp_key "${CMAKE_C_COMPILER} ${CMAKE_C_FLAGS}")
string(SUBSTRING "${_cp_key}" 0 12 _cp_key)
check_type_size(time_t CLOUDPRINT_SIZEOF_TIME_T_${_cp_key})
check_type_size(off_t CLOUDPRINT_SIZEOF_OFF_T_${_cp_key})
math(EXPR _cp_time_bits "${CLOUDPRINT_SIZEOF_TIME_T_${_cp_key}} * 8")
math(EXPR _cp_off_bits "${CLOUDPRINT_SIZEOF_OFF_T_${_cp_key}} * 8")
set(CLOUDPRINT_TIME_T_BITS ${_cp_time_bits} CACHE INTERNAL "Width of time_t the C library gives this build")
set(CLOUDPRINT_OFF_T_BITS ${_cp_off_bits} CACHE INTERNAL "Width of off_t the C library gives this build")
message(STATUS "C library: glibc ${CLOUDPRINT_LIBC_VERSION}, ${_cp_time_bits}-bit time_t, ${_cp_off_bits}-bit off_t")

if(CLOUDPRINT_DEVICE_TIME_BITS AND NOT CLOUDPRINT_DEVICE_TIME_BITS EQUAL _cp_time_bits)
  message(FATAL_ERROR
    "CLOUDPRINT_DEVICE_TIME_BITS=${CLOUDPRINT_DEVICE_TIME_BITS} asks for a ${CLOUDPRINT_DEVICE_TIME_BITS}-bit time_t, "
    "but the C library this build compiles against (glibc ${CLOUDPRINT_LIBC_VERSION}, headers in "
    "${CLOUDPRINT_LIBC_INCLUDE_DIR}) gives a ${_cp_time_bits}-bit one: a 64-bit time_t on 32-bit targets needs "
    "glibc 2.34 or later. Build every library of the process with -DCLOUDPRINT_DEVICE_TIME_BITS=${_cp_time_bits}, "
    "or use a newer C library.")
endif()
if(CLOUDPRINT_DEVICE_TIME_BITS AND NOT _cp_off_bits EQUAL 64)
  message(FATAL_ERROR "the C library (glibc ${CLOUDPRINT_LIBC_VERSION}) gives a ${_cp_off_bits}-bit off_t "
                      "although the build asks for 64-bit file offsets (_FILE_OFFSET_BITS=64)")
endif()
