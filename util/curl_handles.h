// Owners of libcurl's handles, in the project's one owner template.
#ifndef CLOUDPRINT_UTIL_CURL_HANDLES_H
#define CLOUDPRINT_UTIL_CURL_HANDLES_H

#include <curl/curl.h>

#include "util/handles.h"

namespace cloudprint {

CLOUDPRINT_OWNER(curl_slist, curl_slist_free_all)
CLOUDPRINT_NAMED_OWNER(CurlEasy, CURL, curl_easy_cleanup)
CLOUDPRINT_NAMED_OWNER(CurlString, char, curl_free)  // texts libcurl made (curl_easy_escape)

}  // namespace cloudprint

#endif
