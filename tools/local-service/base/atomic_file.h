// The one way the service puts a file in place: written whole at a temporary name beside it,
// synced, then renamed over the old one, so a reader (or the next start after a crash) sees the
// old file or the new one, never a part.
#ifndef CLOUDPRINT_LOCAL_SERVICE_ATOMIC_FILE_H
#define CLOUDPRINT_LOCAL_SERVICE_ATOMIC_FILE_H

#include <sys/types.h>

#include <string>

namespace lsvc {

// The temporary name a file is written at before it takes `path`'s place.
std::string TemporaryName(const std::string& path);

// Writes `content` to `path` with permission bits `mode`. On failure nothing is left at the
// temporary name, `path` is unchanged, false is returned and errno says why (ENOSPC: the file
// system is full).
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode);

// The whole file at `path` (as such a write left it), or false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content);

}  // namespace lsvc

#endif
