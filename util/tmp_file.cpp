/*
 * Opens a file, then checks and empties it through the descriptor, so a name swapped meanwhile
 * cannot change which file is affected.
 */
#include "util/tmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cloudprint {

FILE* OpenPrivateTmpFile(const char* path) noexcept {
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  int refusal = 0;
  if (fstat(fd, &st) != 0) {
    refusal = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    refusal = EPERM;
  } else if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
    refusal = errno;
  }
  FILE* file = refusal == 0 ? fdopen(fd, "w+") : nullptr;
  if (file == nullptr) {
    // Saved before close(), which may overwrite errno, and put back after it for the caller.
    if (refusal == 0) refusal = errno;
    close(fd);
    errno = refusal;
  }
  return file;
}

}  // namespace cloudprint
