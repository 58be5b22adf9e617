/* The watching connector: repeats the cycle, backs off while the service is away, stops on a
 * signal between jobs. */
#define _POSIX_C_SOURCE 200809L /* sigaction and nanosleep beside strict C99 */
#include "watch.h"

#include <cloudprint.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "report.h"

#define SLEEP_SLICE_MS 50
/* A refused sign-in is tried again after a minute, each wait twice the last, up to an hour: a
 * service that keeps refusing a password may lock the account. */
#define CREDENTIALS_FIRST_BACKOFF_MS 60000L
#define CREDENTIALS_MAX_BACKOFF_MS 3600000L

static volatile sig_atomic_t stop_signal;

static void write_text(const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    const ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= (size_t)written;
  }
}

/* The first signal names the stop; a second Ctrl-C stops at once and says what stays behind
 * (response files go: they are this process's). Any other second signal (a script passing
 * Ctrl-C on as SIGTERM) changes nothing. */
static void on_stop_signal(int signo) {
  if (stop_signal == 0) {
    stop_signal = signo;
    return;
  }
  if (signo != SIGINT || stop_signal != SIGINT) return;
  if (gszCurlHeader[0] != '\0') unlink(gszCurlHeader);
  if (gszCurlBody[0] != '\0') unlink(gszCurlBody);
  write_text("cloudprint-connector: stopped at once");
  if (connector_leftover[0] != '\0') {
    write_text("; left behind: ");
    write_text(connector_leftover);
  }
  write_text("\n");
  _exit(128 + SIGINT);
}

const volatile sig_atomic_t *watch_stop_flag(void) { return &stop_signal; }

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
  long backoff = 0;             /* 0: the service answers */
  long credentials_backoff = 0; /* 0: the credentials were not refused */
  int signed_in = 0;
  int refused_before = 0; /* the sign-in was refused, so signing in again is told */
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
    long wait = watch->interval_ms;
    memset(&cycle, 0, sizeof cycle);
    /* While the service is away only a probe goes out, so the outage is told once. */
    if (backoff != 0 && connector_service_reachable(&options)) {
      backoff = 0;
      report_watch(&options, WATCH_REACHABLE, "service reachable again");
    }
    if (backoff == 0) {
      if (!signed_in) {
        signed_in = connector_sign_in(&options, &cycle) == 0;
        if (signed_in) {
          report_watch(&options, WATCH_SIGNED_IN, "signed in%s (%s)", refused_before ? " again" : "",
                       gbOauth ? "OAuth account" : "password account");
          refused_before = 0;
          credentials_backoff = 0;
        } else if (cycle.credentials_refused && !cycle.unreachable) {
          /* Refused: asking again at the polling rate would only invite a lock of the account. */
          char at[32];
          credentials_backoff = credentials_backoff == 0 ? CREDENTIALS_FIRST_BACKOFF_MS : credentials_backoff * 2;
          if (credentials_backoff > CREDENTIALS_MAX_BACKOFF_MS) credentials_backoff = CREDENTIALS_MAX_BACKOFF_MS;
          report_format_time(time(NULL) + (time_t)(credentials_backoff / 1000), at, sizeof at);
          if (!refused_before) {
            report_watch(&options, WATCH_CREDENTIALS_REFUSED,
                         "credentials refused: next sign-in at %s, each wait twice the last, up to %gs", at,
                         seconds(CREDENTIALS_MAX_BACKOFF_MS));
          } else {
            report_watch(&options, WATCH_BACKING_OFF, "credentials refused again: next sign-in at %s", at);
          }
          refused_before = 1;
          wait = credentials_backoff;
        }
      }
      if (signed_in && connector_cycle(&options, &cycle) != 0) {
        /* Only a failure about the credentials may be cured by signing in afresh (a restarted
         * service knows no old token); a 5xx, a cut transfer or a local failure is not. */
        if (cycle.credentials_refused) signed_in = 0;
      }
      if (cycle.unreachable) {
        backoff = first_backoff;
        wait = backoff;
        report_watch(&options, WATCH_UNREACHABLE,
                     "service unreachable: retrying in %gs, each wait twice the last, up to %gs", seconds(backoff),
                     seconds(watch->max_backoff_ms));
      }
    } else {
      backoff = backoff * 2 < watch->max_backoff_ms ? backoff * 2 : watch->max_backoff_ms;
      wait = backoff;
    }
    summary->cycles++;
    summary->jobs_done += cycle.jobs_done;
    summary->jobs_failed += cycle.jobs_failed;
    summary->jobs_later += cycle.jobs_later;
    summary->failures += cycle.failures;
    if (watch->after_cycle != NULL) watch->after_cycle(watch->context, summary->cycles);
    if (watch->max_cycles != 0 && summary->cycles >= watch->max_cycles) break;
    wait_ms(wait);
  }

  summary->stop_signal = stop_signal;
  connector_release();
  if (stop_signal != 0) {
    report_watch(&options, WATCH_STOPPED, "stopped on %s", stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  }
  report_watch_summary(&options, summary);
  return 0;
}
