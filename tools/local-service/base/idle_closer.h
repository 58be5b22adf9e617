// Closes kept-alive connections that stay idle past a chosen time (the "idle-close" scenario),
// as a server or a proxy in front of it does: a client must notice and connect again. The
// service's own idle limit (2 seconds) is set once at start; this one closes sooner, by shutting
// the socket down from a thread of its own. A socket is known by its descriptor and its inode, so
// a descriptor that was closed and reused by a new connection is never shut down by mistake.
#ifndef CLOUDPRINT_LOCAL_SERVICE_IDLE_CLOSER_H
#define CLOUDPRINT_LOCAL_SERVICE_IDLE_CLOSER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace lsvc {

class IdleCloser {
 public:
  IdleCloser();  // its thread is made on first use
  ~IdleCloser();
  IdleCloser(const IdleCloser&) = delete;
  IdleCloser& operator=(const IdleCloser&) = delete;

  // A request came in on the connection: it is not idle.
  void Busy(int fd);
  // Its answer is out: it is shut down once it stayed idle for `seconds`.
  void Idle(int fd, double seconds);

 private:
  struct Entry {
    ino_t inode;
    std::chrono::steady_clock::time_point deadline;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<int, Entry> idle_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lsvc

#endif
