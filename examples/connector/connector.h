/* One full connector cycle over the library's C interface. */
#ifndef CONNECTOR_H
#define CONNECTOR_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_options {
    const char *service_url;  /* base of service calls; a missing final "/" is added */
    const char *download_dir; /* an existing folder where job files land; a missing final "/" is added */
    FILE *out;                /* where the connector says what it does (NULL: stdout) */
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

#ifdef __cplusplus
}
#endif

#endif
