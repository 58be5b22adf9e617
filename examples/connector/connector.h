/* One full connector cycle over the library's C interface. */
#ifndef CONNECTOR_H
#define CONNECTOR_H

#include <signal.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_options {
  const char *service_url;  /* base of service calls; a missing final "/" is added */
  const char *download_dir; /* an existing folder where job files land; a missing final "/" is added */
  FILE *out;                /* where the connector says what it does (NULL: stdout) */
  int brief;                /* 1: one line per job and the failures, nothing else */
  /* When set: once it is non-zero the cycle takes no further job (the one under way finishes). */
  const volatile sig_atomic_t *stop;
};

struct connector_summary {
  int printers_found;
  int printers_enabled;
  int jobs_done;
  int jobs_failed;
  long long bytes;
  int failures; /* anything that went wrong, jobs included */
};

/* Runs the cycle: decide the account's header, renew access, find the printers the device
 * enables, fetch, download and report each job, then reset and clean up. Returns 0 when
 * nothing failed. */
int connector_run(const struct connector_options *options, struct connector_summary *summary);

/* One line of what the connector does, on the options' output. */
#if defined(__GNUC__)
void connector_say(const struct connector_options *options, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
#else
void connector_say(const struct connector_options *options, const char *format, ...);
#endif

/* The cycle's steps, for a connector that keeps running. */
/* Decides the account's header and signs in (or renews the access token) afresh. */
int connector_sign_in(const struct connector_options *options, struct connector_summary *summary);
/* Finds the enabled printers and prints their jobs, on the access the sign-in gave. */
int connector_cycle(const struct connector_options *options, struct connector_summary *summary);
/* Whether the service answers at all (any HTTP status): tells an outage from a refusal. */
int connector_service_reachable(const struct connector_options *options);
/* Forgets the login, removes the response files and releases libcurl. */
void connector_release(void);
/* Checks the options and copies them into `own` with the final "/" added; -1 when unusable. */
int connector_prepare(const struct connector_options *given, struct connector_options *own, char *service_url,
                      char *download_dir, size_t size);

#ifdef __cplusplus
}
#endif

#endif
