/* One full connector cycle over the library's C interface. */
#ifndef CONNECTOR_H
#define CONNECTOR_H

#include <cloudprint.h>
#include <signal.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a printf-like function, so the compiler checks its callers' formats. */
#if defined(__GNUC__)
#define CONNECTOR_PRINTF(format_at, args_at) __attribute__((format(printf, format_at, args_at)))
#else
#define CONNECTOR_PRINTF(format_at, args_at)
#endif

/* The sizes the connector's texts are kept in. */
#define CONNECTOR_URL_SIZE 1024 /* a service URL, a folder, a downloaded file's path */
#define CONNECTOR_TEXT_SIZE 512 /* an escaped value, a reason, a name */

/* What the connector exits with, as a command. */
enum connector_exit {
  CONNECTOR_EXIT_OK = 0,          /* every job done */
  CONNECTOR_EXIT_FAILURE = 1,     /* anything failed */
  CONNECTOR_EXIT_USAGE = 2,       /* the command line cannot be used */
  CONNECTOR_EXIT_UNREACHABLE = 3, /* the service could not be reached */
  CONNECTOR_EXIT_LATER = 4        /* nothing failed for good, but a job was left to be tried again */
};

/* How often a job that keeps failing for a passing reason is tried before it ends ERROR. */
#define CONNECTOR_MAX_ATTEMPTS 5

struct connector_options {
  const char *service_url;  /* base of service calls; a missing final "/" is added */
  const char *download_dir; /* an existing folder where job files land; a missing final "/" is added */
  FILE *out;                /* results: printers, jobs (NULL: stdout) */
  FILE *err;                /* failures, each with its cause (NULL: the same as out) */
  int brief;                /* 1: one line per job and the failures, nothing else */
  int json;                 /* 1: one JSON object per line for each printer, job and failure */
  int print_with_cups;      /* 1: each job is printed through CUPS, its state taken from CUPS */
  /* With print_with_cups: the destination of a printer whose section names none (NULL: CUPS' default). */
  const char *cups_destination;
  /* The device's printer configuration, where a printer's section may say `cups destination = NAME`
   * (NULL: no such mapping). */
  const char *printer_conf;
  int keep_files; /* 1: a job file stays in the folder after CUPS has it */
  int timed;      /* 1: every line of text starts with its time (a watch's output) */
  /* The library's own settings as the build told the connector, named by a failure line (NULL
   * or "": not known): where it signs a password account in and renews an OAuth account's
   * access, and the CA bundle and folder it verifies the service's certificate with. */
  const char *login_url;
  const char *token_url;
  const char *ca_bundle;
  const char *ca_path;
  /* When set: once it is non-zero the cycle takes no further job (the one under way finishes). */
  const volatile sig_atomic_t *stop;
  /* How long a CUPS job may make no progress before it is taken back from CUPS (0: 120 s). */
  long cups_wait_ms;
  /* The folder of the connector's journal (NULL: the download folder). */
  const char *state_dir;
  /* 1: every cycle first shares the CUPS destinations the printer configuration enables, and
   * prints their jobs on them (with print_with_cups). */
  int share;
  /* The device as the service knows the printers it shares (NULL or "": the host's name). */
  const char *proxy;
};

struct connector_summary {
  int printers_found;
  int printers_enabled;
  int jobs_done;
  int jobs_failed;
  long long bytes;
  int failures;            /* anything that went wrong, jobs included */
  int setup_failed;        /* the options, the account or the sign-in failed: no cycle ran */
  int unreachable;         /* a failure was the service being out of reach */
  int jobs_later;          /* jobs left with the service (or with CUPS) to be tried again */
  int credentials_refused; /* a failure was about the credentials: signing in again may cure it */
};

/* Runs the cycle: decide the account's header, renew access, find the printers the device
 * enables, fetch, download, print and report each job, then reset and clean up. Returns a
 * connector_exit value: 0 when nothing failed. */
int connector_run(const struct connector_options *options, struct connector_summary *summary);

/* One line of what the connector does, on the options' output. */
void connector_say(const struct connector_options *options, const char *format, ...) CONNECTOR_PRINTF(2, 3);

/* The cycle's steps, for a connector that keeps running. */
/* Decides the account's header and signs in (or renews the access token) afresh. */
int connector_sign_in(const struct connector_options *options, struct connector_summary *summary);
/* Finds the enabled printers and prints their jobs, on the access the sign-in gave. */
int connector_cycle(const struct connector_options *options, struct connector_summary *summary);
/* Whether the service answers at all (any HTTP status). */
int connector_service_reachable(const struct connector_options *options);
/* Whether the options' stop flag is raised: no further job is to be taken (nor, in CUPS, waited for). */
int connector_stopping(const struct connector_options *options);
/* What the connector leaves behind if it stops right now (for a second Ctrl-C): "" when nothing. */
extern char connector_leftover[CONNECTOR_TEXT_SIZE];
/* Forgets the login, removes the response files and releases libcurl. */
void connector_release(void);
/* Reads the journal kept in `dir` (a folder ending in "/" that can be written); -1 when it cannot
 * be read (the failure is reported and counted in `summary`). */
int connector_open_journal(const struct connector_options *options, struct connector_summary *summary, const char *dir);
/* One service call with `params` (values escaped by the caller), access renewed when it is due
 * or refused: the answer's cJSON tree (the caller frees it) when it says "success", else NULL
 * with the failure told and counted in `summary`. */
struct cJSON *connector_call(const struct connector_options *options, struct connector_summary *summary,
                             const char *method, const ParamPair *params);
/* A value escaped for a form into `out`; -1 when it does not fit in `size`. */
int connector_form_escape(const char *value, char *out, size_t size);
/* Checks the options and copies them into `own` with the final "/" added; -1 when unusable
 * (the failure is reported and counted in `summary`). */
int connector_prepare(const struct connector_options *given, struct connector_options *own, char *service_url,
                      char *download_dir, size_t size, struct connector_summary *summary);

#ifdef __cplusplus
}
#endif

#endif
