# The library's sources, in one list, so the shipped library and the test build are made alike.
set(CLOUDPRINT_SOURCES
  util/log.cpp
  util/response_file.cpp
  util/folder_kind.cpp
  transfer/cloud_curl_transfer.cpp
  transfer/cloud_curl_keepalive.cpp
  transfer/kept_connection.cpp
  transfer/cloud_curl_files.cpp
  cloud/google_cloud_account.cpp
  cloud/google_cloud_request.cpp
  cloud/google_cloud_json.cpp
  cloud/google_cloud_access.cpp
  auth/google_cloud_login.cpp
  auth/form_value.cpp
  auth/google_cloud_renew.cpp
  util/util_codec.cpp
  util/util_gcp_enable.cpp)

set(CLOUDPRINT_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/libcloudprint.map)

# A device may carry no C++ runtime: link libstdc++ and libgcc into the library. The export map
# keeps their symbols local, so the connector and other libraries never see them.
option(CLOUDPRINT_STATIC_CXX_RUNTIME "Link the C++ runtime (libstdc++, libgcc) into the library" OFF)
# The compiler's shared runtime needs its own, newer C library than the device's (the toolchain
# file then links it statically into every C++ target): the library must carry it too.
if(CLOUDPRINT_LIBC_COMPAT AND NOT CLOUDPRINT_STATIC_CXX_RUNTIME)
  message(STATUS "CLOUDPRINT_STATIC_CXX_RUNTIME turned on: the C library is older than the compiler's")
  set(CLOUDPRINT_STATIC_CXX_RUNTIME ON CACHE BOOL "Link the C++ runtime (libstdc++, libgcc) into the library" FORCE)
endif()

# cloudprint_add_library(<target> [SETTING value]...)
# Builds the library from CLOUDPRINT_SOURCES. Every setting not given takes the cache variable
# CLOUDPRINT_<SETTING>; tests give their own endpoints, CA and printer configuration.
function(cloudprint_add_library target)
  set(settings LOGIN_URL OAUTH_TOKEN_URL SERVICE_URL CA_PATH CA_BUNDLE HEADER_FILE BODY_FILE
               PRINTER_CONF OAUTH_CLIENT_ID OAUTH_CLIENT_SECRET CODEC_KEY_ADDEND CODEC_IV_ADDEND)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "${settings}" "")
  set(sources)
  foreach(src IN LISTS CLOUDPRINT_SOURCES)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "library source ${src} is missing")
    endif()
    list(APPEND sources ${PROJECT_SOURCE_DIR}/${src})
  endforeach()
  add_library(${target} SHARED ${sources})
  set(defs)
  foreach(s IN LISTS settings)
    if(DEFINED ARG_${s})
      set(v "${ARG_${s}}")
    else()
      set(v "${CLOUDPRINT_${s}}")
    endif()
    if(s MATCHES "ADDEND$")
      list(APPEND defs "CLOUDPRINT_${s}=${v}")
    else()
      list(APPEND defs "CLOUDPRINT_${s}=\"${v}\"")
    endif()
  endforeach()
  target_compile_definitions(${target} PRIVATE ${defs})
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR})
  # Callers receive cJSON trees and free them with cJSON_Delete: cJSON is part of the interface.
  target_link_libraries(${target} PUBLIC cjson::cjson PRIVATE CURL::libcurl OpenSSL::Crypto deviceplatform)
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${CLOUDPRINT_EXPORT_MAP}" ${CLOUDPRINT_LINK_RESOLVED} "LINKER:-z,relro,-z,now")
  # Code no exported function reaches is left out of the link. The runtime archives keep one
  # function per section, so this drops most of what a static C++ runtime would bring along.
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(${target} PRIVATE "LINKER:--gc-sections")
  if(CLOUDPRINT_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    # A terminate handler of the library's own, so the runtime's demangler is not linked in.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/util/terminate_handler.cpp)
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${target}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/cloudprint.h
    LINK_DEPENDS ${CLOUDPRINT_EXPORT_MAP}
    # Installed beside it, the stand-in platform library is found without ldconfig.
    INSTALL_RPATH "$ORIGIN")
endfunction()
