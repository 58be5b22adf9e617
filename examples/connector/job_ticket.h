/* A cloud job's ticket (print.copies, print.duplex, print.color, print.page_range,
 * print.media_size, print.page_orientation, print.collate) as the CUPS job attributes it asks
 * for, each one only where the destination takes it; what it does not take is said, never
 * dropped in silence. */
#ifndef CONNECTOR_JOB_TICKET_H
#define CONNECTOR_JOB_TICKET_H

#include <cjson/cJSON.h>
#include <cups/cups.h>

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

struct job_ticket_result {
  char applied[CONNECTOR_TEXT_SIZE];  /* the attributes set, "copies=2 sides=two-sided-long-edge"; "" for none */
  char left_out[CONNECTOR_TEXT_SIZE]; /* what the destination does not take, and why; "" for nothing */
};

/* Adds to `*options` (a list of `count` options, as cupsAddOption keeps them) what `ticket` asks
 * for and the destination's `attributes` say it takes. A NULL ticket asks for nothing. Returns
 * the new count. */
int job_ticket_options(const cJSON *ticket, ipp_t *attributes, const char *destination, int count,
                       cups_option_t **options, struct job_ticket_result *result);

#ifdef __cplusplus
}
#endif

#endif
