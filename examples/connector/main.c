/* cloudprint-connector: runs one connector cycle and prints what it did, or with --watch keeps
 * running the cycle until a signal stops it. */
#define _DEFAULT_SOURCE /* openlog's LOG_PERROR and isatty beside strict C99 */
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include "connector.h"
#include "library_lines.h"
#include "options.h"
#include "report.h"
#include "watch.h"

/* What the build says; an empty text is a setting this build does not know. */
#ifndef CONNECTOR_LOGIN_URL
#define CONNECTOR_LOGIN_URL ""
#endif
#ifndef CONNECTOR_OAUTH_TOKEN_URL
#define CONNECTOR_OAUTH_TOKEN_URL ""
#endif
#ifndef CONNECTOR_CA_BUNDLE
#define CONNECTOR_CA_BUNDLE ""
#endif
#ifndef CONNECTOR_CA_PATH
#define CONNECTOR_CA_PATH ""
#endif

int main(int argc, char **argv) {
  static const struct connector_defaults defaults = {CONNECTOR_SERVICE_URL, CONNECTOR_PRINTER_CONF,
                                                     CONNECTOR_LOGIN_URL,   CONNECTOR_OAUTH_TOKEN_URL,
                                                     CONNECTOR_CA_BUNDLE,   CONNECTOR_CA_PATH};
  struct connector_command command;
  struct connector_summary summary;
  struct watch_summary watched;
  int result = options_parse(argc, argv, &defaults, &command);
  if (result >= 0) return result;
  /* The library writes its reasons to the system log only; a person at a terminal, or one who
   * asks, sees them too, so "could not renew" comes with its cause. */
  command.options.timed = command.watching;
  if (command.verbose || isatty(STDERR_FILENO)) {
    /* Where every line is JSON or timed, so are the library's. */
    if (command.options.json || command.options.timed) {
      FILE *real_stderr = library_lines_start(&command.options);
      if (real_stderr != NULL) command.options.err = real_stderr;
    }
    openlog("cloudprint-connector", LOG_PERROR, LOG_USER);
  }
  if (command.watching) {
    watch_install_signal_handlers();
    result =
        connector_watch(&command.options, &command.watch, &watched) == 0 ? CONNECTOR_EXIT_OK : CONNECTOR_EXIT_FAILURE;
  } else {
    /* A single cycle stops on a signal as the watch does: the job under way finished or taken back. */
    watch_install_signal_handlers();
    command.options.stop = watch_stop_flag();
    result = connector_run(&command.options, &summary);
    /* After a failed setup there is nothing to sum up: the failure said it all. */
    if (!summary.setup_failed) report_run_summary(&command.options, &summary);
  }
  library_lines_stop();
  return result;
}
