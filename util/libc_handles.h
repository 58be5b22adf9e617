// Owners of the C library's handles, in the project's one owner template.
#ifndef CLOUDPRINT_UTIL_LIBC_HANDLES_H
#define CLOUDPRINT_UTIL_LIBC_HANDLES_H

#include <dirent.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>

#include "util/handles.h"

namespace cloudprint {

CLOUDPRINT_OWNER(FILE, std::fclose)
CLOUDPRINT_OWNER(addrinfo, freeaddrinfo)
CLOUDPRINT_OWNER(DIR, closedir)
CLOUDPRINT_NAMED_OWNER(MallocString, char, std::free)  // texts from malloc, strdup, getline

}  // namespace cloudprint

#endif
