/* The watching connector: repeats the cycle, backs off while the service is away, stops on a
 * signal between jobs. */
#define _POSIX_C_SOURCE 200809L /* sigaction and nanosleep beside strict C99 */
#include "watch.h"

#include <cloudprint.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "report.h"

#define SLEEP_SLICE_MS 50

static volatile sig_atomic_t stop_signal;

/* The first signal names the stop; a second one (a script passing Ctrl-C on as SIGTERM)
 * changes nothing. */
static void on_stop_signal(int signo) {
  if (stop_signal == 0) stop_signal = signo;
}

void watch_install_signal_handlers(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
}

/* Sleeps in short slices so that a signal ends the wait within one of them. */
static void wait_ms(long ms) {
  while (ms > 0 && stop_signal == 0) {
    const long slice = ms < SLEEP_SLICE_MS ? ms : SLEEP_SLICE_MS;
    struct timespec pause;
    pause.tv_sec = slice / 1000;
    pause.tv_nsec = (slice % 1000) * 1000000L;
    nanosleep(&pause, NULL);
    ms -= slice;
  }
}

static double seconds(long ms) { return (double)ms / 1000.0; }

int connector_watch(const struct connector_options *given, const struct watch_options *watch,
                    struct watch_summary *summary) {
  char service_url[CONNECTOR_URL_SIZE];
  char download_dir[CONNECTOR_URL_SIZE];
  struct connector_summary setup;
  struct connector_options options;
  const long first_backoff = watch->interval_ms > 100 ? watch->interval_ms : 100;
  long backoff = 0; /* 0: the service answers */
  int signed_in = 0;
  memset(summary, 0, sizeof *summary);
  stop_signal = 0;
  memset(&setup, 0, sizeof setup);
  if (connector_prepare(given, &options, service_url, download_dir, sizeof service_url, &setup) != 0) return -1;
  options.brief = 1;
  options.stop = &stop_signal;
  options.timed = 1;
  report_watch(&options, WATCH_STARTED, "watching %s every %gs (jobs go to %s); SIGINT or SIGTERM stops",
               options.service_url, seconds(watch->interval_ms), options.download_dir);

  while (stop_signal == 0 && (watch->max_cycles == 0 || summary->cycles < watch->max_cycles)) {
    struct connector_summary cycle;
    int ok = 0;
    memset(&cycle, 0, sizeof cycle);
    /* While the service is away only a probe goes out, so the outage is told once. */
    if (backoff != 0 && connector_service_reachable(&options)) {
      backoff = 0;
      report_watch(&options, WATCH_REACHABLE, "service reachable again");
    }
    if (backoff == 0) {
      if (!signed_in) {
        signed_in = connector_sign_in(&options, &cycle) == 0;
        if (signed_in)
          report_watch(&options, WATCH_SIGNED_IN, "signed in (%s)", gbOauth ? "OAuth account" : "password account");
      }
      ok = signed_in && connector_cycle(&options, &cycle) == 0;
      /* A failed cycle may have lost its login (a restarted service knows no old token): the
       * next one signs in afresh. A failure whose cause was the service being out of reach
       * starts the back-off. */
      if (!ok) signed_in = 0;
      if (!ok && cycle.unreachable) {
        backoff = first_backoff;
        report_watch(&options, WATCH_UNREACHABLE,
                     "service unreachable: retrying in %gs, each wait twice the last, up to %gs", seconds(backoff),
                     seconds(watch->max_backoff_ms));
      }
    } else {
      backoff = backoff * 2 < watch->max_backoff_ms ? backoff * 2 : watch->max_backoff_ms;
    }
    summary->cycles++;
    summary->jobs_done += cycle.jobs_done;
    summary->jobs_failed += cycle.jobs_failed;
    if (watch->after_cycle != NULL) watch->after_cycle(watch->context, summary->cycles);
    if (watch->max_cycles != 0 && summary->cycles >= watch->max_cycles) break;
    wait_ms(backoff != 0 ? backoff : watch->interval_ms);
  }

  summary->stop_signal = stop_signal;
  connector_release();
  if (stop_signal != 0) {
    report_watch(&options, WATCH_STOPPED, "stopped on %s", stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  }
  report_watch_summary(&options, summary);
  return 0;
}
