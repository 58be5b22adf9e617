/* cloudprint-connector: runs one connector cycle and prints what it did. */
#define _DEFAULT_SOURCE /* openlog's LOG_PERROR and isatty beside strict C99 */
#include <cloudprint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "connector.h"

static const char program[] = "cloudprint-connector";

static void usage(FILE *to) {
    /* A build without a default service URL must be told one. */
    const int url_required = CONNECTOR_SERVICE_URL[0] == '\0';
    fprintf(to, "usage: %s %s--download-dir DIR/ [--verbose]\n", program,
            url_required ? "--service-url URL " : "[--service-url URL] ");
    fputs("Runs one cycle of a device's cloud print connector for the account registered on the device.\n"
          "\n"
          "  --download-dir DIR/  where print jobs are saved (required)\n",
          to);
    if (url_required) {
        fputs("  --service-url URL    base of the service calls (required: this build has no default)\n", to);
    } else {
        fprintf(to, "  --service-url URL    base of the service calls (default: %s)\n", CONNECTOR_SERVICE_URL);
    }
    fputs("  --verbose            show the library's log lines on standard error (shown anyway when\n"
          "                       standard error is a terminal)\n"
          "  --help               show this text\n"
          "  --version            show the version of the library it was built with\n",
          to);
}

static int bad_usage(const char *what, const char *option) {
    fprintf(stderr, "%s: %s %s\n", program, what, option);
    fprintf(stderr, "Try '%s --help'.\n", program);
    return 2;
}

int main(int argc, char **argv) {
    struct connector_options options;
    struct connector_summary summary;
    int verbose = 0;
    int i;
    int result;
    options.service_url = CONNECTOR_SERVICE_URL;
    options.download_dir = NULL;
    options.out = stdout;
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(arg, "--version") == 0) {
            printf("%s (libcloudprint %s)\n", program, CLOUDPRINT_VERSION);
            return 0;
        } else if (strcmp(arg, "--verbose") == 0 || strcmp(arg, "-v") == 0) {
            verbose = 1;
        } else if (strcmp(arg, "--service-url") == 0 || strcmp(arg, "--download-dir") == 0) {
            if (i + 1 >= argc) return bad_usage("missing the value of", arg);
            if (strcmp(arg, "--service-url") == 0) {
                options.service_url = argv[++i];
            } else {
                options.download_dir = argv[++i];
            }
        } else {
            return bad_usage("unknown option", arg);
        }
    }
    if (options.download_dir == NULL || options.download_dir[0] == '\0') {
        return bad_usage("missing", "--download-dir DIR/");
    }
    if (options.service_url[0] == '\0') {
        return bad_usage("missing (this build has no default)", "--service-url URL");
    }
    /* The library writes its reasons to the system log only; a person at a terminal, or one who
     * asks, sees them too, so "could not renew" comes with its cause. */
    if (verbose || isatty(STDERR_FILENO)) openlog(program, LOG_PERROR, LOG_USER);
    result = connector_run(&options, &summary);
    printf("\nsummary: %d printer(s) found, %d enabled; %d job(s) done, %d failed; %lld bytes; PDFs in %s\n",
           summary.printers_found, summary.printers_enabled, summary.jobs_done, summary.jobs_failed, summary.bytes,
           options.download_dir);
    return result == 0 ? 0 : 1;
}
