/* Sharing the device's CUPS destinations: each one the printer configuration enables is a printer
 * at the service, registered under this device's proxy and the destination's name, kept current
 * as CUPS reports it, and deleted once it is gone or no longer enabled. */
#ifndef CONNECTOR_SHARE_H
#define CONNECTOR_SHARE_H

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One pass: the service's printers of the options' proxy brought in line with CUPS. What it did
 * is told, one line per printer it changed. Returns 0, or -1 when CUPS or the service could not
 * be asked (nothing is deleted then) or a call failed (told and counted in `summary`). */
int share_printers(const struct connector_options *options, struct connector_summary *summary);

/* The CUPS destination of a printer the last pass shared, by its id at the service; NULL when it
 * is none of them. */
const char *share_destination(const char *printer_id);

#ifdef __cplusplus
}
#endif

#endif
