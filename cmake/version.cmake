# The project's version, written once: in the public header, so that a caller's #if and the
# library agree. Sets CLOUDPRINT_VERSION ("1.2.3") and CLOUDPRINT_VERSION_MAJOR, _MINOR, _PATCH
# for project() and anything else the build versions; C and C++ code reads the header's macros of
# the same names. Included before project().
file(READ ${CMAKE_CURRENT_LIST_DIR}/../include/cloudprint.h _cp_header)
foreach(_cp_part MAJOR MINOR PATCH)
  if(NOT _cp_header MATCHES "\n#define CLOUDPRINT_VERSION_${_cp_part} ([0-9]+)\n")
    message(FATAL_ERROR "include/cloudprint.h defines no CLOUDPRINT_VERSION_${_cp_part}")
  endif()
  set(CLOUDPRINT_VERSION_${_cp_part} ${CMAKE_MATCH_1})
endforeach()
set(CLOUDPRINT_VERSION ${CLOUDPRINT_VERSION_MAJOR}.${CLOUDPRINT_VERSION_MINOR}.${CLOUDPRINT_VERSION_PATCH})
if(NOT _cp_header MATCHES "\n#define CLOUDPRINT_VERSION \"${CLOUDPRINT_VERSION}\"\n")
  message(FATAL_ERROR "include/cloudprint.h: CLOUDPRINT_VERSION is not \"${CLOUDPRINT_VERSION}\"")
endif()
unset(_cp_header)
