/* Printing a downloaded job through CUPS and following what the printer did with it. */
#ifndef CONNECTOR_CUPS_PRINT_H
#define CONNECTOR_CUPS_PRINT_H

#include <cjson/cJSON.h>

#include "connector.h"

/* How a CUPS job stands once the connector stops following it. */
enum cups_outcome {
  CUPS_COMPLETED, /* CUPS reports the job completed */
  CUPS_PASSING,   /* not printed for a reason that may pass (a stopped queue, a held job, CUPS away, a
                   * stop signal); a job CUPS had is cancelled there, so the job may be tried again */
  CUPS_LASTING,   /* not printed, and trying again would not help (CUPS refused it, no such queue) */
  CUPS_UNSETTLED  /* CUPS has the job but could not be asked, or would not cancel it: it may still
                   * print, so it must be followed again later, never sent again */
};

struct cups_print_result {
  enum cups_outcome outcome;
  int handed_over; /* CUPS has the document (its own copy): the job file may go */
  int job_id;      /* CUPS' job id once handed over, else 0 */
  char destination[CONNECTOR_TEXT_SIZE];
  char reason[CONNECTOR_TEXT_SIZE];   /* CUPS' own words when the job did not complete */
  char applied[CONNECTOR_TEXT_SIZE];  /* the job ticket's options CUPS got, as attribute=value */
  char left_out[CONNECTOR_TEXT_SIZE]; /* the ticket's options the destination does not take */
};

/* Hands `file` to CUPS as the job `title` on `destination` when it is given (a shared printer's
 * own), else on the destination of the cloud printer `printer` (its section's `cups destination`,
 * else the options' destination, else CUPS' default), with the options its `ticket` asks for
 * that the destination takes (NULL: its defaults). Returns with handed_over and job_id set as
 * soon as CUPS took it (outcome CUPS_UNSETTLED: follow it next), or with the outcome and reason
 * when CUPS did not take it. */
void cups_submit(const struct connector_options *options, const char *printer, const char *destination,
                 const char *file, const char *title, const cJSON *ticket, struct cups_print_result *result);

/* Follows the CUPS job `job_id` on `destination` until it ends. A job that makes no progress for
 * the options' cups_wait_ms (held, pending, on a stopped queue, a backend CUPS keeps retrying) is
 * cancelled there and ends CUPS_PASSING, as does one CUPS still holds when the options' stop flag
 * is raised; a job that is printing is waited for as long as it moves. A line of progress goes to
 * the options' output while it waits. */
void cups_follow(const struct connector_options *options, int job_id, const char *destination,
                 struct cups_print_result *result);

#endif
