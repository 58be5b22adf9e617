// A scope guard for what is not a C handle: a file name to remove.
#ifndef CLOUDPRINT_UTIL_SCOPE_H
#define CLOUDPRINT_UTIL_SCOPE_H

#include <unistd.h>

namespace cloudprint {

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
