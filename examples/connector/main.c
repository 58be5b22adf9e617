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
  fprintf(to,
          "usage: %s %s--download-dir DIR/ [--print-with-cups[=DESTINATION] [--keep-files]] [--printer-conf FILE]\n"
          "       [--watch [--interval S] [--max-backoff S]] [--json] [--verbose]\n",
          program, url_required ? "--service-url URL " : "[--service-url URL] ");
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
      "  --print-with-cups[=DESTINATION]\n"
      "                       print each job through CUPS, on the destination its printer's section\n"
      "                       names (\"cups destination = NAME\"), else DESTINATION, else CUPS' default;\n"
      "                       the job's state is what CUPS reports\n"
      "  --keep-files         keep each job's file in DIR/ after CUPS has it\n",
      to);
  fprintf(to, "  --printer-conf FILE  the printer configuration (default: %s)\n",
          CONNECTOR_PRINTER_CONF[0] != '\0' ? CONNECTOR_PRINTER_CONF : "none");
  fputs(
      "  --watch              keep running the cycle until SIGINT or SIGTERM, one line per job\n"
      "  --interval S         seconds between cycles with --watch (default 5; fractions allowed)\n"
      "  --max-backoff S      longest wait while the service is unreachable (default 60)\n"
      "  --cups-wait S        longest time a CUPS job may make no progress (default 120)\n"
      "  --state-dir DIR      where the connector's journal is kept (default: DIR/ of the downloads)\n"
      "  --json               one JSON object per line for each printer, job and failure\n",
      to);
  fputs(
      "  --verbose            show the library's log lines on standard error (shown anyway when\n"
      "                       standard error is a terminal)\n"
      "  --help               show this text\n"
      "  --version            show the version of the library it was built with\n"
      "\n"
      "Results go to standard output, failures (each with its cause) to standard error.\n"
      "Exit status: 0 every job done, 1 a failure, 2 a usage error, 3 the service unreachable,\n"
      "4 a job left with the service to be tried again.\n",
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
  return CONNECTOR_EXIT_USAGE;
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
  memset(&options, 0, sizeof options);
  options.service_url = CONNECTOR_SERVICE_URL;
  options.printer_conf = CONNECTOR_PRINTER_CONF[0] != '\0' ? CONNECTOR_PRINTER_CONF : NULL;
  options.out = stdout;
  options.err = stderr;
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
    } else if (strcmp(arg, "--json") == 0) {
      options.json = 1;
    } else if (strcmp(arg, "--keep-files") == 0) {
      options.keep_files = 1;
    } else if (strcmp(arg, "--print-with-cups") == 0 || strncmp(arg, "--print-with-cups=", 18) == 0) {
#ifndef CONNECTOR_WITH_CUPS
      return bad_usage("this build has no CUPS (libcups was not found when it was built):", arg);
#endif
      options.print_with_cups = 1;
      options.cups_destination = arg[17] == '=' ? arg + 18 : NULL;
    } else if (strcmp(arg, "--watch") == 0) {
      watching = 1;
    } else if (strcmp(arg, "--cups-wait") == 0) {
      if (i + 1 >= argc) return bad_usage("missing the value of", arg);
      options.cups_wait_ms = parse_seconds(argv[++i]);
      if (options.cups_wait_ms <= 0) return bad_usage("a number of seconds (more than 0) is the value of", arg);
    } else if (strcmp(arg, "--state-dir") == 0) {
      if (i + 1 >= argc) return bad_usage("missing the value of", arg);
      options.state_dir = argv[++i];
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
    } else if (strcmp(arg, "--service-url") == 0 || strcmp(arg, "--download-dir") == 0 ||
               strcmp(arg, "--printer-conf") == 0) {
      if (i + 1 >= argc) return bad_usage("missing the value of", arg);
      if (strcmp(arg, "--service-url") == 0) {
        options.service_url = argv[++i];
      } else if (strcmp(arg, "--download-dir") == 0) {
        options.download_dir = argv[++i];
      } else {
        options.printer_conf = argv[++i];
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
  if (options.keep_files && !options.print_with_cups)
    return bad_usage("--print-with-cups is needed by", "--keep-files");
  if (watching) {
    watch_install_signal_handlers();
    return connector_watch(&options, &watch, &watched) == 0 ? CONNECTOR_EXIT_OK : CONNECTOR_EXIT_FAILURE;
  }
  /* A single cycle stops on a signal as the watch does: the job under way finished or taken back. */
  watch_install_signal_handlers();
  options.stop = watch_stop_flag();
  result = connector_run(&options, &summary);
  /* After a failed setup there is nothing to sum up: the failure said it all. */
  if (!summary.setup_failed && !options.json) {
    printf("\nsummary: %d printer(s) found, %d enabled; %d job(s) done, %d failed; %lld bytes; %s %s\n",
           summary.printers_found, summary.printers_enabled, summary.jobs_done, summary.jobs_failed, summary.bytes,
           options.print_with_cups ? "printed through CUPS, downloads in" : "PDFs in", options.download_dir);
  }
  return result;
}
