// The latest requests the service answered, for the console: what was asked and how it ended,
// never a field, a header value or a token. Those on which an armed scenario fired are kept apart
// as well, so a scenario's firings stay in sight after a busy minute of polling.
#ifndef CLOUDPRINT_LOCAL_SERVICE_RECENT_REQUESTS_H
#define CLOUDPRINT_LOCAL_SERVICE_RECENT_REQUESTS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace lsvc {

struct RecentRequest {
  std::int64_t timeMs = 0;  // milliseconds since the epoch
  std::string method;
  std::string path;  // without the query
  int status = 0;
  std::string accountKind;  // "password", "OAuth", "console", or "" when the caller was not known
  std::string scenario;     // the armed scenarios that fired on it, or ""
};

class RecentRequests {
 public:
  explicit RecentRequests(std::size_t capacity = 50) : capacity_(capacity) {}
  void Add(RecentRequest request);
  // Newest first.
  std::vector<RecentRequest> Latest() const;
  std::vector<RecentRequest> Fired() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<RecentRequest> requests_;
  std::deque<RecentRequest> fired_;
};

}  // namespace lsvc

#endif
