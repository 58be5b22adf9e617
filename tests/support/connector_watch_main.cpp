// cptest-connector-watch: the example connector's watching loop against the library built with
// the test endpoints, as the device runs it, for a given time. Usage:
// cptest-connector-watch INTERVAL_SECONDS RUN_SECONDS DOWNLOAD_DIR (the account and the printer
// configuration are the test's; its lines go to standard output).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connector.h"
#include "support/endpoints.h"
#include "watch.h"

namespace {

struct Clock {
  std::chrono::steady_clock::time_point end;
};

// Stops the watch the way an operator would, between cycles once the time is up.
void StopWhenDue(void* context, int) {
  if (std::chrono::steady_clock::now() >= static_cast<Clock*>(context)->end) raise(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INTERVAL_SECONDS RUN_SECONDS DOWNLOAD_DIR\n", argv[0]);
    return 2;
  }
  const std::string serviceUrl = cptest::ServiceUrl();
  connector_options options{};
  options.service_url = serviceUrl.c_str();
  options.download_dir = argv[3];
  options.out = stdout;
  Clock clock{std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(argv[2]))};
  watch_options watch{};
  watch.interval_ms = std::atol(argv[1]) * 1000;
  watch.max_backoff_ms = 4000;
  watch.after_cycle = StopWhenDue;
  watch.context = &clock;
  watch_install_signal_handlers();
  watch_summary summary{};
  const int result = connector_watch(&options, &watch, &summary);
  std::fflush(stdout);
  return result == 0 ? 0 : 1;
}
