#include "base/idle_closer.h"

#include <sys/socket.h>
#include <sys/stat.h>

namespace lsvc {

IdleCloser::IdleCloser() = default;

IdleCloser::~IdleCloser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleCloser::Busy(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.erase(fd);
}

void IdleCloser::Idle(int fd, double seconds) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[fd] = Entry{st.st_ino, deadline};
    // Made on first use, from a worker: it inherits their mask, with the stop signals blocked
    // (they are for the thread that waits for them).
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_all();
}

void IdleCloser::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(1);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->second.deadline > now) {
        if (it->second.deadline < next) next = it->second.deadline;
        ++it;
        continue;
      }
      struct stat st {};
      // Only the same socket: its descriptor may have been closed and taken by another since.
      if (fstat(it->first, &st) == 0 && st.st_ino == it->second.inode) shutdown(it->first, SHUT_RDWR);
      it = idle_.erase(it);
    }
    wake_.wait_until(lock, next);
  }
}

}  // namespace lsvc
