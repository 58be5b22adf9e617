/*
 * Runs queued tasks on threads that are started on demand and then wait for more work, with one
 * mutex guarding the queue, the thread list and the counters.
 */
#include "base/worker_pool.h"

namespace lsvc {

void WorkerPool::enqueue(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  // With one idle worker and two waiting tasks, 2 > 1 starts another thread.
  if (tasks_.size() > idle_ && threads_.size() < kMaxWorkers) {
    threads_.emplace_back([this] { Work(); });
  } else {
    ready_.notify_one();
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  // Joined without the lock, which the workers need to finish.
  for (std::thread& thread : threads) thread.join();
}

// The tasks queued before a shutdown are still served.
void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return done_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace lsvc
