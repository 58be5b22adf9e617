// Whether a folder lives in memory, which decides how the library empties a file in it.
#ifndef CLOUDPRINT_UTIL_FOLDER_KIND_H
#define CLOUDPRINT_UTIL_FOLDER_KIND_H

namespace cloudprint {

// True when the folder holding `path` is on a RAM-backed file system (tmpfs, ramfs). Asked of the
// system once per folder and remembered: response files stay in the same few folders.
bool InRamBackedFolder(const char* path) noexcept;

}  // namespace cloudprint

#endif
