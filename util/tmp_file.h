// Opening response files that live under fixed names in a shared directory.
#ifndef CLOUDPRINT_UTIL_TMP_FILE_H
#define CLOUDPRINT_UTIL_TMP_FILE_H

#include <cstdio>

namespace cloudprint {

// Opens `path` for reading and writing, created 0600 when missing and emptied when present, as
// fopen(path, "w+") would, except that a symbolic link at the name is not followed and anything
// but a regular file owned by this process's user is refused (errno ELOOP or EPERM). Nothing is
// emptied before those checks pass. Returns null on failure, errno telling why.
FILE* OpenPrivateTmpFile(const char* path) noexcept;

}  // namespace cloudprint

#endif
