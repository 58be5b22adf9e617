/* The connector built where libcups is not to be had: a job cannot go to CUPS, and says so. */
#include <stdio.h>
#include <string.h>

#include "cups_print.h"

void cups_print(const struct connector_options *options, const char *printer, const char *file, const char *title,
                struct cups_print_result *result) {
  (void)options;
  (void)printer;
  (void)file;
  (void)title;
  memset(result, 0, sizeof *result);
  snprintf(result->reason, sizeof result->reason, "this connector was built without CUPS");
}
