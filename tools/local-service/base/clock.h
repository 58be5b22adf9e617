// The wall clock as the service stores and shows it: whole milliseconds since the epoch (the
// times of jobs, printers, inspector rows and the console's "now").
#ifndef CLOUDPRINT_LOCAL_SERVICE_CLOCK_H
#define CLOUDPRINT_LOCAL_SERVICE_CLOCK_H

#include <chrono>
#include <cstdint>

namespace lsvc {

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace lsvc

#endif
