/* cloudprint-connector: runs one connector cycle and prints what it did. */
#include <stdio.h>
#include <string.h>

#include "connector.h"

static void usage(const char *program) {
    fprintf(stderr, "usage: %s [--service-url URL] --download-dir DIR/\n", program);
}

int main(int argc, char **argv) {
    struct connector_options options;
    struct connector_summary summary;
    int i;
    int result;
    options.service_url = CONNECTOR_SERVICE_URL;
    options.download_dir = NULL;
    options.out = stdout;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--service-url") == 0 && i + 1 < argc) {
            options.service_url = argv[++i];
        } else if (strcmp(argv[i], "--download-dir") == 0 && i + 1 < argc) {
            options.download_dir = argv[++i];
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (options.download_dir == NULL || options.download_dir[0] == '\0' || options.service_url[0] == '\0') {
        usage(argv[0]);
        return 2;
    }
    result = connector_run(&options, &summary);
    printf("\nsummary: %d printer(s) found, %d enabled; %d job(s) done, %d failed; %lld bytes; PDFs in %s\n",
           summary.printers_found, summary.printers_enabled, summary.jobs_done, summary.jobs_failed, summary.bytes,
           options.download_dir);
    return result == 0 ? 0 : 1;
}
