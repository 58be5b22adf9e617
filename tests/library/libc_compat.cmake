# The C library as the C++ runtime uses it: exceptions, random numbers, threads; on a C library
# older than the compiler's, through the stand-ins of util/libc_compat.c.
cloudprint_add_test(test_libc_compat SOURCES test_libc_compat.cpp)
if(CLOUDPRINT_LIBC_COMPAT)
  target_compile_definitions(test_libc_compat PRIVATE CPTEST_LIBC_COMPAT=1)
else()
  target_compile_definitions(test_libc_compat PRIVATE CPTEST_LIBC_COMPAT=0)
endif()
