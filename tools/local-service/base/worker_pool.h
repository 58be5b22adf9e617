// The server's workers: one thread per connection, made when every thread is busy, up to a
// limit. A fixed pool lets a few clients that connect and then say nothing (no TLS handshake, a
// kept-alive connection left idle) hold every worker while everyone else waits.
#ifndef CLOUDPRINT_LOCAL_SERVICE_WORKER_POOL_H
#define CLOUDPRINT_LOCAL_SERVICE_WORKER_POOL_H

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lsvc {

class WorkerPool : public httplib::TaskQueue {
 public:
  // Connections served at once; more wait for a worker.
  static constexpr std::size_t kMaxWorkers = 256;

  WorkerPool() = default;
  ~WorkerPool() override { shutdown(); }
  void enqueue(std::function<void()> task) override;
  void shutdown() override;

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool done_ = false;
};

}  // namespace lsvc

#endif
