/* Printing a downloaded job through CUPS and waiting for what the printer did with it. */
#ifndef CONNECTOR_CUPS_PRINT_H
#define CONNECTOR_CUPS_PRINT_H

#include "connector.h"

struct cups_print_result {
  int handed_over; /* CUPS has the document (its own copy): the job file may go */
  int completed;   /* CUPS reports the job completed */
  int job_id;      /* CUPS' job id once handed over, else 0 */
  char destination[CONNECTOR_TEXT_SIZE];
  char reason[CONNECTOR_TEXT_SIZE]; /* CUPS' own reason when the job did not complete */
};

/* Prints `file` as the CUPS job `title` on the destination of the cloud printer `printer` (its
 * section's `cups destination`, else the options' destination, else CUPS' default), then waits
 * until CUPS has finished with it. A job that waits on a stopped destination, or that CUPS still
 * holds when the options' stop flag is raised, is cancelled there, so it cannot print after its
 * failure was reported. */
void cups_print(const struct connector_options *options, const char *printer, const char *file, const char *title,
                struct cups_print_result *result);

#endif
