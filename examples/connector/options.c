/* The connector's command line, read with getopt_long as a user of any command expects
 * (--opt=VALUE and --opt VALUE, -- ends the options), and the checks of the options that the
 * cycle relies on. */
#include "options.h"

#include <cloudprint.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report.h"
#include "stale_files.h"

/* The version notice and bug address the build made (cmake/tool_notice.cmake); built by hand from
 * the installed examples, the connector names the library's version alone. */
#if defined(__has_include)
#if __has_include("cloudprint_tool_notice.h")
#include "cloudprint_tool_notice.h"
#endif
#endif
#ifndef CLOUDPRINT_TOOL_VERSION_TEXT
#define CLOUDPRINT_TOOL_VERSION_TEXT(program) program " (libcloudprint) " CLOUDPRINT_VERSION "\n"
#define CLOUDPRINT_TOOL_BUG_REPORT_TEXT ""
#endif

#define PROGRAM "cloudprint-connector"

static const char *or_none(const char *text) { return text != NULL && text[0] != '\0' ? text : "none"; }

static void usage(FILE *to, const struct connector_defaults *defaults) {
  /* A build without a default service URL must be told one. */
  const int url_required = defaults->service_url[0] == '\0';
  fprintf(to,
          "usage: %s %s--download-dir DIR/\n"
          "       [--print-with-cups[=DESTINATION] [--keep-files] [--printer-conf FILE]\n"
          "        [--cups-wait S]] [--share [--proxy NAME]] [--state-dir DIR]\n"
          "       [--watch [--interval S] [--max-backoff S]] [--json] [--verbose]\n",
          PROGRAM, url_required ? "--service-url URL " : "[--service-url URL] ");
  fputs(
      "Runs one cycle of a device's cloud print connector for the account registered on the device.\n"
      "\n"
      "  --download-dir DIR/  where print jobs are saved (required)\n",
      to);
  if (url_required) {
    fputs(
        "  --service-url URL    base of the service calls, an https:// (or http://) URL (required:\n"
        "                       this build has no default)\n",
        to);
  } else {
    fprintf(to,
            "  --service-url URL    base of the service calls, an https:// (or http://) URL\n"
            "                       (default: %s)\n",
            defaults->service_url);
  }
  fputs(
      "  --print-with-cups[=DESTINATION]\n"
      "                       print each job through CUPS, on the destination its printer's section\n"
      "                       names (\"cups destination = NAME\"), else DESTINATION, else CUPS' default;\n"
      "                       the job's state is what CUPS reports\n"
      "  --keep-files         keep each job's file in DIR/ after CUPS has it\n"
      "  --cups-wait S        with --print-with-cups: the longest time in seconds a CUPS job may\n"
      "                       make no progress, more than 0 (default 120)\n",
      to);
  fputs(
      "  --share              share the CUPS destinations the printer configuration enables (the\n"
      "                       library's check on the destination's name, or an enabled printer's\n"
      "                       \"cups destination = NAME\"): each cycle registers each one with\n"
      "                       the service, updates it when its capabilities or state change, and\n"
      "                       deletes it once it is gone or no longer enabled; its jobs print on\n"
      "                       it with the options they were submitted with (implies\n"
      "                       --print-with-cups)\n"
      "  --proxy NAME         with --share: this device's name at the service (default: the\n"
      "                       host's name); the printers it shares are known by it\n",
      to);
  fprintf(to,
          "  --printer-conf FILE  where --print-with-cups reads each printer's \"cups destination\"\n"
          "                       (default: %s); it decides nothing else: which printers take\n"
          "                       cloud jobs the library decides, from the printer configuration\n"
          "                       it was built with\n",
          or_none(defaults->printer_conf));
  fputs(
      "  --watch              keep running the cycle until SIGINT or SIGTERM, one line per job,\n"
      "                       each line starting with its time\n"
      "  --interval S         with --watch: seconds between cycles, more than 0 (default 5;\n"
      "                       fractions allowed)\n"
      "  --max-backoff S      with --watch: the longest wait in seconds while the service is\n"
      "                       unreachable, more than 0 (default 60)\n"
      "  --state-dir DIR      where the connector's journal is kept (default: the download folder)\n"
      "  --json               one JSON object per line, each with its \"time\": each printer (with\n"
      "                       --watch: when it changes), job, failure, watch state and the summary\n",
      to);
  fputs(
      "  -v, --verbose        show the library's log lines on standard error (shown anyway when\n"
      "                       standard error is a terminal)\n"
      "  -h, --help           show this text\n"
      "      --version        show the version\n"
      "\n"
      "An option's value follows it as --opt=VALUE or --opt VALUE; -- ends the options.\n"
      "Results go to standard output, failures (each with its cause) to standard error.\n"
      "Exit status: 0 every job done, 1 a failure, 2 a usage error, 3 the service unreachable,\n"
      "4 a job left with the service to be tried again.\n"
      "\n" CLOUDPRINT_TOOL_BUG_REPORT_TEXT,
      to);
}

static int bad_usage(const char *what, const char *option) {
  fprintf(stderr, "%s: %s %s\n", PROGRAM, what, option);
  fprintf(stderr, "Try '%s --help'.\n", PROGRAM);
  return CONNECTOR_EXIT_USAGE;
}

/* Seconds as milliseconds: more than 0 and at most a day, fractions allowed; -1 when it is not
 * one. No wait of 0: a watch would then ask the service as fast as it answers. */
static long parse_seconds(const char *text) {
  char *end = NULL;
  const double value = strtod(text, &end);
  long ms;
  if (end == text || *end != '\0' || !(value > 0.0 && value <= 86400.0)) return -1;
  ms = (long)(value * 1000.0 + 0.5);
  return ms > 0 ? ms : -1;
}

/* An http:// or https:// URL with a host. The scheme is compared as written: the library and the
 * cycle decide on TLS by the lower-case "https:". */
static int is_service_url(const char *url) {
  const char *host;
  if (strncmp(url, "https://", 8) == 0) {
    host = url + 8;
  } else if (strncmp(url, "http://", 7) == 0) {
    host = url + 7;
  } else {
    return 0;
  }
  return host[0] != '\0' && host[0] != '/' && strpbrk(url, " \t\r\n") == NULL;
}

enum {
  OPT_SERVICE_URL = 256,
  OPT_DOWNLOAD_DIR,
  OPT_PRINT_WITH_CUPS,
  OPT_KEEP_FILES,
  OPT_PRINTER_CONF,
  OPT_WATCH,
  OPT_INTERVAL,
  OPT_MAX_BACKOFF,
  OPT_CUPS_WAIT,
  OPT_STATE_DIR,
  OPT_SHARE,
  OPT_PROXY,
  OPT_JSON,
  OPT_VERSION
};

static const struct option long_options[] = {{"service-url", required_argument, NULL, OPT_SERVICE_URL},
                                             {"download-dir", required_argument, NULL, OPT_DOWNLOAD_DIR},
                                             {"print-with-cups", optional_argument, NULL, OPT_PRINT_WITH_CUPS},
                                             {"keep-files", no_argument, NULL, OPT_KEEP_FILES},
                                             {"printer-conf", required_argument, NULL, OPT_PRINTER_CONF},
                                             {"watch", no_argument, NULL, OPT_WATCH},
                                             {"interval", required_argument, NULL, OPT_INTERVAL},
                                             {"max-backoff", required_argument, NULL, OPT_MAX_BACKOFF},
                                             {"cups-wait", required_argument, NULL, OPT_CUPS_WAIT},
                                             {"state-dir", required_argument, NULL, OPT_STATE_DIR},
                                             {"share", no_argument, NULL, OPT_SHARE},
                                             {"proxy", required_argument, NULL, OPT_PROXY},
                                             {"json", no_argument, NULL, OPT_JSON},
                                             {"verbose", no_argument, NULL, 'v'},
                                             {"help", no_argument, NULL, 'h'},
                                             {"version", no_argument, NULL, OPT_VERSION},
                                             {NULL, 0, NULL, 0}};

/* The usage error for an option getopt_long refused (it returned ':' or '?'), naming the option
 * as the user wrote it. A known long option given a value it does not take is the one case where
 * getopt_long sets optopt for a "--" argument; a short option may sit inside a group ("-xv"). */
static int refused_option(char **argv, int returned) {
  const char *arg = optind > 1 ? argv[optind - 1] : "";
  const int is_long = strncmp(arg, "--", 2) == 0;
  char written[64];
  if (is_long || optopt == 0) {
    snprintf(written, sizeof written, "%.*s", (int)strcspn(arg, "="), arg);
  } else {
    snprintf(written, sizeof written, "-%c", optopt);
  }
  if (returned == ':') return bad_usage("missing the value of", written);
  if (is_long && optopt != 0) return bad_usage("no value is taken by", written);
  return bad_usage("unknown option", written);
}

/* Sets the defaults of everything the command line may change. */
static void set_defaults(const struct connector_defaults *defaults, struct connector_command *command) {
  memset(command, 0, sizeof *command);
  command->options.service_url = defaults->service_url;
  command->options.printer_conf = defaults->printer_conf[0] != '\0' ? defaults->printer_conf : NULL;
  command->options.login_url = defaults->login_url;
  command->options.token_url = defaults->token_url;
  command->options.ca_bundle = defaults->ca_bundle;
  command->options.ca_path = defaults->ca_path;
  command->options.out = stdout;
  command->options.err = stderr;
  command->watch.interval_ms = 5000;
  command->watch.max_backoff_ms = 60000;
}

/* Whatever an option needs beside it, once every option is read. */
static int check_combinations(const struct connector_command *command, int gave_timing, int gave_printer_conf) {
  const struct connector_options *options = &command->options;
  if (options->download_dir == NULL || options->download_dir[0] == '\0') {
    return bad_usage("missing", "--download-dir DIR/");
  }
  if (options->service_url[0] == '\0') {
    return bad_usage("missing (this build has no default)", "--service-url URL");
  }
  if (!is_service_url(options->service_url)) {
    return bad_usage("an https:// (or http://) URL is the value of --service-url, not", options->service_url);
  }
  if (options->keep_files && !options->print_with_cups)
    return bad_usage("--print-with-cups is needed by", "--keep-files");
  if (gave_printer_conf && !options->print_with_cups) {
    return bad_usage("--print-with-cups is needed by", "--printer-conf");
  }
  if (options->cups_wait_ms != 0 && !options->print_with_cups) {
    return bad_usage("--print-with-cups is needed by", "--cups-wait");
  }
  if (gave_timing && !command->watching) return bad_usage("--watch is needed by", "--interval and --max-backoff");
  if (options->proxy != NULL && !options->share) return bad_usage("--share is needed by", "--proxy");
  return -1;
}

int options_parse(int argc, char **argv, const struct connector_defaults *defaults, struct connector_command *command) {
  struct connector_options *options = &command->options;
  int gave_timing = 0;
  int gave_printer_conf = 0;
  int opt;
  set_defaults(defaults, command);
  opterr = 0; /* the messages are ours, in the form of the other usage errors */
  optind = 1;
  while ((opt = getopt_long(argc, argv, ":hv", long_options, NULL)) != -1) {
    long ms;
    switch (opt) {
      case 'h':
        usage(stdout, defaults);
        return CONNECTOR_EXIT_OK;
      case OPT_VERSION:
        fputs(CLOUDPRINT_TOOL_VERSION_TEXT(PROGRAM), stdout);
        return CONNECTOR_EXIT_OK;
      case 'v':
        command->verbose = 1;
        break;
      case OPT_JSON:
        options->json = 1;
        break;
      case OPT_KEEP_FILES:
        options->keep_files = 1;
        break;
      case OPT_PRINT_WITH_CUPS:
#ifndef CONNECTOR_WITH_CUPS
        return bad_usage("this build has no CUPS (libcups was not found when it was built):", "--print-with-cups");
#endif
        options->print_with_cups = 1;
        options->cups_destination = optarg;
        break;
      case OPT_SHARE:
#ifndef CONNECTOR_WITH_CUPS
        return bad_usage("this build has no CUPS (libcups was not found when it was built):", "--share");
#endif
        /* A shared destination's jobs print on it. */
        options->share = 1;
        options->print_with_cups = 1;
        break;
      case OPT_PROXY:
        /* The service keeps a proxy's name to 256 bytes. */
        if (optarg[0] == '\0' || strlen(optarg) > 256) {
          return bad_usage("a name of 1 to 256 bytes is the value of", "--proxy");
        }
        options->proxy = optarg;
        break;
      case OPT_WATCH:
        command->watching = 1;
        break;
      case OPT_INTERVAL:
      case OPT_MAX_BACKOFF:
        ms = parse_seconds(optarg);
        gave_timing = 1;
        if (ms < 0) {
          return bad_usage("a number of seconds (more than 0, at most 86400) is the value of",
                           opt == OPT_INTERVAL ? "--interval" : "--max-backoff");
        }
        if (opt == OPT_INTERVAL) {
          command->watch.interval_ms = ms;
        } else {
          command->watch.max_backoff_ms = ms;
        }
        break;
      case OPT_CUPS_WAIT:
        options->cups_wait_ms = parse_seconds(optarg);
        if (options->cups_wait_ms < 0) {
          return bad_usage("a number of seconds (more than 0, at most 86400) is the value of", "--cups-wait");
        }
        break;
      case OPT_STATE_DIR:
        options->state_dir = optarg;
        break;
      case OPT_SERVICE_URL:
        options->service_url = optarg;
        break;
      case OPT_DOWNLOAD_DIR:
        options->download_dir = optarg;
        break;
      case OPT_PRINTER_CONF:
        options->printer_conf = optarg;
        gave_printer_conf = 1;
        break;
      default:
        return refused_option(argv, opt);
    }
  }
  if (optind < argc) return bad_usage("unexpected argument", argv[optind]);
  return check_combinations(command, gave_timing, gave_printer_conf);
}

/* ---- The options' checks before a cycle -------------------------------------------------------- */

/* Copies `text` into `out` with a final "/"; -1 when it is empty or does not fit. */
static int with_slash(const char *text, char *out, size_t size) {
  size_t length = text != NULL ? strlen(text) : 0;
  const int slash = length > 0 && text[length - 1] != '/';
  if (length == 0 || length + (size_t)slash >= size) return -1;
  memcpy(out, text, length);
  if (slash) out[length++] = '/';
  out[length] = '\0';
  return 0;
}

/* Whether a file can be made in `dir` (ending in "/") now: 0, else the errno of the attempt. */
int folder_writable(const char *dir) {
  char path[CONNECTOR_URL_SIZE + 64];
  int fd;
  snprintf(path, sizeof path, "%s.cloudprint-connector-check.%ld", dir, (long)getpid());
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno != 0 ? errno : EIO;
  close(fd);
  unlink(path);
  return 0;
}

/* The library names a download "<dir>cloud_print_<pid>.<n>.pdf" in a field of fixed size; a
 * folder that leaves no room for the longest such name would cut it. */
static int check_download_dir(const struct connector_options *options, struct connector_summary *summary) {
  static const char longest_name[] = "cloud_print_4294967295.2147483647.pdf";
  char own[CONNECTOR_URL_SIZE + sizeof longest_name];
  struct stat st;
  int error;
  if (strlen(options->download_dir) + sizeof longest_name > sizeof gszCurlBody) {
    report_local_failure(options, summary, "setup",
                         "download folder %s: a longer name than the library keeps (%d characters)",
                         options->download_dir, (int)(sizeof gszCurlBody - sizeof longest_name));
    return -1;
  }
  if (stat(options->download_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    report_local_failure(options, summary, "setup", "download folder %s: not an existing folder",
                         options->download_dir);
    return -1;
  }
  /* A folder the connector cannot write would fail every job's download. */
  error = folder_writable(options->download_dir);
  if (error != 0) {
    report_local_failure(options, summary, "setup", "download folder %s: cannot be written (%s)", options->download_dir,
                         strerror(error));
    return -1;
  }
  /* A download cut by a kill stays in the folder under the library's name for its process. */
  snprintf(own, sizeof own, "%scloud_print_%ld.0.pdf", options->download_dir, (long)getpid());
  stale_files_remove(own);
  return 0;
}

/* The journal lives in the state folder (by default the download folder), which must take the
 * journal's new file before each rename. */
static int open_journal(const struct connector_options *options, struct connector_summary *summary) {
  char dir[CONNECTOR_URL_SIZE];
  int error;
  const int own_folder = options->state_dir != NULL && options->state_dir[0] != '\0';
  if (with_slash(own_folder ? options->state_dir : options->download_dir, dir, sizeof dir) != 0) {
    report_local_failure(options, summary, "setup", "state folder %s: a longer name than the connector keeps",
                         options->state_dir);
    return -1;
  }
  error = folder_writable(dir);
  if (error != 0) {
    report_local_failure(options, summary, "setup", "state folder %s: cannot be written (%s)", dir, strerror(error));
    return -1;
  }
  return connector_open_journal(options, summary, dir);
}

/* Printing through CUPS reads each printer's destination from the printer configuration. */
static int check_printer_conf(const struct connector_options *options, struct connector_summary *summary) {
  if (!options->print_with_cups || options->printer_conf == NULL || access(options->printer_conf, R_OK) == 0) {
    return 0;
  }
  report_local_failure(options, summary, "setup", "printer configuration %s: cannot be read", options->printer_conf);
  return -1;
}

int connector_prepare(const struct connector_options *given, struct connector_options *own, char *service_url,
                      char *download_dir, size_t size, struct connector_summary *summary) {
  *own = *given;
  if (with_slash(given->service_url, service_url, size) != 0 ||
      with_slash(given->download_dir, download_dir, size) != 0) {
    report_local_failure(given, summary, "setup", "a service URL and a download folder are needed");
    return -1;
  }
  own->service_url = service_url;
  own->download_dir = download_dir;
  if (check_download_dir(own, summary) != 0 || open_journal(own, summary) != 0) return -1;
  return check_printer_conf(own, summary);
}
