/* The connector built where libcups is not to be had: a job cannot go to CUPS, and says so. */
#include <stdio.h>
#include <string.h>

#include "cups_print.h"

void cups_submit(const struct connector_options *options, const char *printer, const char *file, const char *title,
                 struct cups_print_result *result) {
  (void)options;
  (void)printer;
  (void)file;
  (void)title;
  memset(result, 0, sizeof *result);
  result->outcome = CUPS_LASTING;
  snprintf(result->reason, sizeof result->reason, "this connector was built without CUPS");
}

void cups_follow(const struct connector_options *options, int job_id, const char *destination,
                 struct cups_print_result *result) {
  (void)options;
  memset(result, 0, sizeof *result);
  result->outcome = CUPS_LASTING;
  result->job_id = job_id;
  snprintf(result->destination, sizeof result->destination, "%s", destination);
  snprintf(result->reason, sizeof result->reason, "this connector was built without CUPS");
}
