# The oldest libcurl and OpenSSL the library's own calls work with, checked against the ones found:
# - libcurl 7.21.3: CURLOPT_RESOLVE, which pins the service hosts to the addresses the device's
#   resolver gave (every other call and option is older);
# - OpenSSL 1.1.0: EVP_MD_CTX_new and EVP_MD_CTX_free, the opaque digest context (MD5 and
#   AES-128-CBC through EVP, Base64 through a BIO filter, OPENSSL_cleanse are all older).
# The versions the whole suite has run with are in docs/device-build.md. The local service needs
# OpenSSL 1.1.1 more, for cpp-httplib, whose header says so when it is compiled.
set(CLOUDPRINT_LIBCURL_MINIMUM 7.21.3)
set(CLOUDPRINT_OPENSSL_MINIMUM 1.1.0)

# FindCURL gives CURL_VERSION_STRING only on some routes (pkg-config, curl-config): read the
# version from the header the build compiles against.
set(_cp_curl_version "")
get_target_property(_cp_curl_includes CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
foreach(_cp_dir IN LISTS _cp_curl_includes CURL_INCLUDE_DIRS)
  if(EXISTS "${_cp_dir}/curl/curlver.h")
    file(STRINGS "${_cp_dir}/curl/curlver.h" _cp_line REGEX "^#define LIBCURL_VERSION \"[^\"]+\"")
    if(_cp_line MATCHES "\"([0-9.]+)")
      set(_cp_curl_version ${CMAKE_MATCH_1})
      break()
    endif()
  endif()
endforeach()
if(NOT _cp_curl_version)
  message(FATAL_ERROR "cannot read the version of libcurl from curl/curlver.h in: ${_cp_curl_includes}")
endif()
if(_cp_curl_version VERSION_LESS CLOUDPRINT_LIBCURL_MINIMUM)
  message(FATAL_ERROR "libcurl ${_cp_curl_version} is too old: the library needs ${CLOUDPRINT_LIBCURL_MINIMUM} "
                      "or later (CURLOPT_RESOLVE)")
endif()
# OPENSSL_VERSION is "1.1.1w", "3.0.20": the letter is a patch release of the numbered one.
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" _cp_openssl_version "${OPENSSL_VERSION}")
if(NOT _cp_openssl_version)
  message(FATAL_ERROR "cannot tell the version of OpenSSL found (OPENSSL_VERSION='${OPENSSL_VERSION}')")
endif()
if(_cp_openssl_version VERSION_LESS CLOUDPRINT_OPENSSL_MINIMUM)
  message(FATAL_ERROR "OpenSSL ${OPENSSL_VERSION} is too old: the library needs ${CLOUDPRINT_OPENSSL_MINIMUM} "
                      "or later (EVP_MD_CTX_new)")
endif()
set(CLOUDPRINT_LIBCURL_VERSION ${_cp_curl_version} CACHE INTERNAL "Version of the libcurl found")
set(CLOUDPRINT_OPENSSL_VERSION ${OPENSSL_VERSION} CACHE INTERNAL "Version of the OpenSSL found")
message(STATUS "libcurl ${_cp_curl_version} (needs ${CLOUDPRINT_LIBCURL_MINIMUM}), "
               "OpenSSL ${OPENSSL_VERSION} (needs ${CLOUDPRINT_OPENSSL_MINIMUM})")
