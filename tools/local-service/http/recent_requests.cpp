#include "http/recent_requests.h"

namespace lsvc {

void RecentRequests::Add(RecentRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!request.scenario.empty()) {
    faulted_.push_front(request);
    if (faulted_.size() > capacity_) faulted_.pop_back();
  }
  requests_.push_front(std::move(request));
  if (requests_.size() > capacity_) requests_.pop_back();
}

std::vector<RecentRequest> RecentRequests::Latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

std::vector<RecentRequest> RecentRequests::Faulted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {faulted_.begin(), faulted_.end()};
}

}  // namespace lsvc
