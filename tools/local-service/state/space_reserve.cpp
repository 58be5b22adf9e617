#include "state/space_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace lsvc {

bool SpaceReserve::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0 || st.st_size == 0) return false;
  return unlink(path_.c_str()) == 0;
}

void SpaceReserve::Restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  std::size_t have = fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  const std::vector<char> zeros(64 * 1024, 0);
  // Zeros really written, not a sparse file: only blocks in use are room kept back. What fits
  // is kept, also when it is less than asked for.
  while (have < kBytes) {
    const ssize_t n = pwrite(fd, zeros.data(), std::min(zeros.size(), kBytes - have), static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  fsync(fd);
  close(fd);
}

}  // namespace lsvc
