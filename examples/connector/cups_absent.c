/* The connector built where libcups is not to be had: a job cannot go to CUPS, and says so. */
#include <stdio.h>
#include <string.h>

#include "cups_print.h"
#include "share.h"

void cups_submit(const struct connector_options *options, const char *printer, const char *destination,
                 const char *file, const char *title, const cJSON *ticket, struct cups_print_result *result) {
  (void)options;
  (void)printer;
  (void)destination;
  (void)ticket;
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

/* Nothing to share without CUPS (the command refuses --share in such a build). */
int share_printers(const struct connector_options *options, struct connector_summary *summary) {
  (void)options;
  (void)summary;
  return -1;
}

const char *share_destination(const char *printer_id) {
  (void)printer_id;
  return NULL;
}
