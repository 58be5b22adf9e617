// Scope guards for what is not a C handle: a file name to remove, a getline buffer to free.
#ifndef CLOUDPRINT_UTIL_SCOPE_H
#define CLOUDPRINT_UTIL_SCOPE_H

#include <cstdlib>

#include <unistd.h>

namespace cloudprint {

// The one growing buffer that getline/getdelim fill, freed on every path.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

// Removes the named file when it goes out of scope; armed by setting `path`. A response body is
// read once: once its file was opened, it goes whatever the reading found.
struct UnlinkWhenDone {
  const char* path = nullptr;
  UnlinkWhenDone() = default;
  UnlinkWhenDone(const UnlinkWhenDone&) = delete;
  UnlinkWhenDone& operator=(const UnlinkWhenDone&) = delete;
  ~UnlinkWhenDone() {
    if (path != nullptr) unlink(path);
  }
};

}  // namespace cloudprint

#endif
