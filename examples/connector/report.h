/* What the connector tells: each printer, each job's outcome and each failure with its cause,
 * as text lines or as one JSON object per line. */
#ifndef CONNECTOR_REPORT_H
#define CONNECTOR_REPORT_H

#include "connector.h"

/* Why something failed, as far as the connector can tell. */
enum failure_cause {
  CAUSE_UNREACHABLE, /* the service could not be reached (code: the negated libcurl code) */
  CAUSE_TLS,         /* the service's certificate did not verify (code: the negated libcurl code) */
  CAUSE_CREDENTIALS, /* the sign-in or renewal answered but gave no token */
  CAUSE_SERVICE,     /* the service answered an error (status and its message) */
  CAUSE_LOCAL        /* a problem on this machine: folder, printer configuration, account record */
};

struct failure {
  const char *step; /* what failed: "sign-in", "search", "fetch", "control", "setup" */
  enum failure_cause cause;
  int code;                          /* the negated libcurl code, else 0 */
  int status;                        /* the HTTP status, else 0 */
  char message[CONNECTOR_TEXT_SIZE]; /* libcurl's text, the service's message, or what is wrong here */
};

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

#endif
