/* A connector that keeps running: the cycle again and again until a signal stops it. */
#ifndef CONNECTOR_WATCH_H
#define CONNECTOR_WATCH_H

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

struct watch_options {
  long interval_ms;    /* between the end of one cycle and the start of the next */
  long max_backoff_ms; /* the longest wait while the service cannot be reached */
  int max_cycles;      /* stop after this many cycles; 0: only a signal stops it */
  /* Called after every cycle (for tests and instruments); NULL for none. */
  void (*after_cycle)(void *context, int cycle);
  void *context;
};

struct watch_summary {
  int cycles;
  int jobs_done;
  int jobs_failed;
  int jobs_later;  /* left with the service (or CUPS) to be tried again */
  int failures;    /* everything that failed: sign-ins, calls and jobs */
  int stop_signal; /* SIGINT or SIGTERM when one stopped it, else 0 */
};

/* SIGINT and SIGTERM make the watch (or a single cycle given watch_stop_flag() as its stop flag)
 * stop: the job under way finishes or is taken back, no further one starts. A second SIGINT stops
 * at once, saying on standard error what it leaves behind. */
void watch_install_signal_handlers(void);
const volatile sig_atomic_t *watch_stop_flag(void);

/* Signs in, then runs the cycle every interval. Access is renewed as it expires and refreshed
 * login tokens are taken over (the library does both on every call); after a cycle that failed
 * on the credentials the next one signs in afresh, and a refused sign-in waits a minute, then
 * twice as long each time, up to an hour. While the service cannot be reached the wait doubles, up to the cap;
 * it says so once when that starts and once when the service answers again. On the way out the
 * response files are removed and libcurl is released. Returns 0 when it stopped on a signal or
 * after max_cycles, -1 when the options cannot be used. */
int connector_watch(const struct connector_options *options, const struct watch_options *watch,
                    struct watch_summary *summary);

#ifdef __cplusplus
}
#endif

#endif
