# What every program of the project prints for --version and at the end of --help, written once:
# the version is the project's, the copyright line and the licence's name are the licence file's
# own. cloudprint_tool_notice(<target> [VERSION <version>]) gives the target the header
# cloudprint_tool_notice.h.
set(CLOUDPRINT_BUG_REPORT_ADDRESS "authors@libcloudprint.example.org" CACHE STRING
    "Where a program's --help tells its user to report bugs")

get_filename_component(_cp_notice_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file(STRINGS "${_cp_notice_root}/LICENSE" _cp_licence_lines LIMIT_COUNT 8)
list(GET _cp_licence_lines 0 _cp_licence_title)
if(NOT _cp_licence_title MATCHES "^([A-Za-z0-9.+-]+) License$")
  message(FATAL_ERROR "LICENSE: its first line names no licence (\"${_cp_licence_title}\")")
endif()
set(CLOUDPRINT_NOTICE_LICENCE "${CMAKE_MATCH_1}")
set(CLOUDPRINT_NOTICE_COPYRIGHT "")
foreach(_cp_line IN LISTS _cp_licence_lines)
  if(_cp_line MATCHES "^Copyright " AND CLOUDPRINT_NOTICE_COPYRIGHT STREQUAL "")
    set(CLOUDPRINT_NOTICE_COPYRIGHT "${_cp_line}")
  endif()
endforeach()
if(CLOUDPRINT_NOTICE_COPYRIGHT STREQUAL "")
  message(FATAL_ERROR "LICENSE: no copyright line")
endif()
set(_cp_notice_template "${CMAKE_CURRENT_LIST_DIR}/cloudprint_tool_notice.h.in")

function(cloudprint_tool_notice target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "VERSION" "")
  if(ARG_VERSION)
    set(CLOUDPRINT_NOTICE_VERSION "${ARG_VERSION}")
  else()
    set(CLOUDPRINT_NOTICE_VERSION "${PROJECT_VERSION}")
  endif()
  set(dir "${CMAKE_BINARY_DIR}/tool_notice/${target}")
  configure_file("${_cp_notice_template}" "${dir}/cloudprint_tool_notice.h" @ONLY)
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
