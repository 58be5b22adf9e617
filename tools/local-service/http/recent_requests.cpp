/*
 * Keeps two newest-first queues under one mutex and hands out copies, so a reader holds no lock
 * while using them.
 */
#include "http/recent_requests.h"

namespace lsvc {

void RecentRequests::Add(RecentRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!request.scenario.empty()) {
    // Copied before the move below, which would leave an emptied record. Each queue drops its own
    // oldest entry.
    fired_.push_front(request);
    if (fired_.size() > capacity_) fired_.pop_back();
  }
  requests_.push_front(std::move(request));
  if (requests_.size() > capacity_) requests_.pop_back();
}

std::vector<RecentRequest> RecentRequests::Latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

std::vector<RecentRequest> RecentRequests::Fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {fired_.begin(), fired_.end()};
}

}  // namespace lsvc
