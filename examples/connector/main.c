/* cloudprint-connector: runs one connector cycle and prints what it did, or with --watch keeps
 * running the cycle until a signal stops it. */
#define _DEFAULT_SOURCE /* openlog's LOG_PERROR and isatty beside strict C99 */
#include <cloudprint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "connector.h"
#include "watch.h"

static const char program[] = "cloudprint-connector";

static void usage(FILE *to) {
  /* A build without a default service URL must be told one. */
  const int url_required = CONNECTOR_SERVICE_URL[0] == '\0';
  fprintf(to, "usage: %s %s--download-dir DIR/ [--watch [--interval S] [--max-backoff S]] [--verbose]\n", program,
          url_required ? "--service-url URL " : "[--service-url URL] ");
  fputs(
      "Runs one cycle of a device's cloud print connector for the account registered on the device.\n"
      "\n"
      "  --download-dir DIR/  where print jobs are saved (required)\n",
      to);
  if (url_required) {
    fputs("  --service-url URL    base of the service calls (required: this build has no default)\n", to);
  } else {
    fprintf(to, "  --service-url URL    base of the service calls (default: %s)\n", CONNECTOR_SERVICE_URL);
  }
  fputs(
      "  --watch              keep running the cycle until SIGINT or SIGTERM, one line per job\n"
      "  --interval S         seconds between cycles with --watch (default 5; fractions allowed)\n"
      "  --max-backoff S      longest wait while the service is unreachable (default 60)\n",
      to);
  fputs(
      "  --verbose            show the library's log lines on standard error (shown anyway when\n"
      "                       standard error is a terminal)\n"
      "  --help               show this text\n"
      "  --version            show the version of the library it was built with\n",
      to);
}

/* Seconds as milliseconds: a number from 0 to a day, fractions allowed; -1 when it is not one. */
static long parse_seconds(const char *text) {
  char *end = NULL;
  const double value = strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0.0 && value <= 86400.0)) return -1;
  return (long)(value * 1000.0 + 0.5);
}

static int bad_usage(const char *what, const char *option) {
  fprintf(stderr, "%s: %s %s\n", program, what, option);
  fprintf(stderr, "Try '%s --help'.\n", program);
  return 2;
}

int main(int argc, char **argv) {
  struct connector_options options;
  struct connector_summary summary;
  struct watch_options watch;
  struct watch_summary watched;
  int verbose = 0;
  int watching = 0;
  int i;
  int result;
  options.service_url = CONNECTOR_SERVICE_URL;
  options.download_dir = NULL;
  options.out = stdout;
  options.brief = 0;
  options.stop = NULL;
  memset(&watch, 0, sizeof watch);
  watch.interval_ms = 5000;
  watch.max_backoff_ms = 60000;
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
    } else if (strcmp(arg, "--watch") == 0) {
      watching = 1;
    } else if (strcmp(arg, "--interval") == 0 || strcmp(arg, "--max-backoff") == 0) {
      long ms;
      if (i + 1 >= argc) return bad_usage("missing the value of", arg);
      ms = parse_seconds(argv[++i]);
      if (ms < 0) return bad_usage("a number of seconds (0 to 86400) is the value of", arg);
      if (strcmp(arg, "--interval") == 0) {
        watch.interval_ms = ms;
      } else {
        watch.max_backoff_ms = ms;
      }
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
  if (watching) {
    watch_install_signal_handlers();
    return connector_watch(&options, &watch, &watched) == 0 ? 0 : 1;
  }
  result = connector_run(&options, &summary);
  printf("\nsummary: %d printer(s) found, %d enabled; %d job(s) done, %d failed; %lld bytes; PDFs in %s\n",
         summary.printers_found, summary.printers_enabled, summary.jobs_done, summary.jobs_failed, summary.bytes,
         options.download_dir);
  return result == 0 ? 0 : 1;
}
