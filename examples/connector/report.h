/* What the connector tells: each printer, each job's outcome and each failure with its cause,
 * as text lines or as one JSON object per line. */
#ifndef CONNECTOR_REPORT_H
#define CONNECTOR_REPORT_H

#include <stdarg.h>
#include <time.h>

#include "connector.h"
#include "failure_cause.h"
#include "watch.h"

/* How a job ended. */
enum job_state {
  JOB_DONE,      /* printed (or saved) and reported DONE */
  JOB_ERROR,     /* reported ERROR with `reason` */
  JOB_NOT_TAKEN, /* IN_PROGRESS was not taken: the job stays with the service */
  JOB_SKIPPED    /* the job's record cannot be used (no id or no file) */
};

struct job_outcome {
  const char *id;
  const char *title; /* never NULL */
  const char *printer;
  enum job_state state;
  int reported; /* the final status reached the service */
  char reason[CONNECTOR_TEXT_SIZE];
  char file[CONNECTOR_URL_SIZE]; /* the job file left in the folder, else "" */
  long long bytes;
  char destination[CONNECTOR_TEXT_SIZE]; /* the CUPS destination, else "" */
  int cups_job;                          /* CUPS' job id, else 0 */
  char applied[CONNECTOR_TEXT_SIZE];     /* the job ticket's options CUPS got, else "" */
  char left_out[CONNECTOR_TEXT_SIZE];    /* the ticket's options the destination does not take, else "" */
};

/* A printer the service lists, and whether the device takes its jobs. */
void report_printer(const struct connector_options *options, const char *name, const char *id, int enabled);
/* Counts the failure in `summary` and tells it, with its cause, on the failure stream. */
void report_failure(const struct connector_options *options, struct connector_summary *summary,
                    const struct failure *failure);
/* Counts the job in `summary` and tells its outcome: one line or one object per job. */
void report_job(const struct connector_options *options, struct connector_summary *summary,
                const struct job_outcome *outcome);

/* Counts a job left to be tried again and tells why: handed back to the service (`attempt` of
 * `limit`), or, with `limit` 0, left with CUPS to be followed again. */
void report_job_later(const struct connector_options *options, struct connector_summary *summary,
                      const struct job_outcome *job, int attempt, int limit);

/* A failure on this machine (CAUSE_LOCAL), counted and told as report_failure does. */
void report_local_failure(const struct connector_options *options, struct connector_summary *summary, const char *step,
                          const char *format, ...) CONNECTOR_PRINTF(4, 5);
void report_local_failurev(const struct connector_options *options, struct connector_summary *summary, const char *step,
                           const char *format, va_list args);

/* One line of what the connector does, on the result stream: the one printer of every line the
 * connector writes. Control characters in it are escaped (\n, \r, \xHH), since names, titles and
 * messages come from the service; with `timed` the line starts with its time. With --json it is
 * an object {"time", "note"}. connector_say (connector.h) is this with its arguments. */
void report_vsay(const struct connector_options *options, const char *format, va_list args);

/* A line of the cycle's running account ("account: ...", "printer ...: fetching jobs"), told as
 * report_vsay tells it, and left out when only job lines are wanted (brief, or --json). */
void report_progress(const struct connector_options *options, const char *format, ...) CONNECTOR_PRINTF(2, 3);

/* A line of the library's system log, on `to` in the connector's form: the object
 * {"time", "library"} with --json, else the line (with its time when `timed`). For
 * library_lines.c, which holds the output while it calls this. */
void report_library_line(const struct connector_options *options, FILE *to, const char *text);

/* A moment in UTC, as every timed line starts and as the local service's log writes it. */
void report_format_time(time_t at, char *out, size_t size);

/* What a watching connector goes through, each told once as it happens. */
enum watch_state {
  WATCH_STARTED,             /* the watch begins */
  WATCH_SIGNED_IN,           /* signed in (again) */
  WATCH_UNREACHABLE,         /* the service cannot be reached: the outage's back-off begins */
  WATCH_REACHABLE,           /* the service answers again */
  WATCH_CREDENTIALS_REFUSED, /* the sign-in was refused */
  WATCH_BACKING_OFF,         /* waiting longer before the next attempt */
  WATCH_STOPPED              /* a signal stopped it */
};

/* Tells a state change: a line of its own (the formatted text) or the object
 * {"time", "watch": the state's name, "message": the text}. */
void report_watch(const struct connector_options *options, enum watch_state state, const char *format, ...)
    CONNECTOR_PRINTF(3, 4);

/* The end of one cycle run by itself: its summary line (after a blank line) or object. */
void report_run_summary(const struct connector_options *options, const struct connector_summary *summary);
/* The end of a watch: its summary line or object. */
void report_watch_summary(const struct connector_options *options, const struct watch_summary *summary);

#endif
