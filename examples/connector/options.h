/* The connector's command line, and the checks its options pass before a cycle runs. */
#ifndef CONNECTOR_OPTIONS_H
#define CONNECTOR_OPTIONS_H

#include "connector.h"
#include "watch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the build told the command: its defaults, and the library's own settings, which a failure
 * line names (an empty text: not known to this build). */
struct connector_defaults {
  const char *service_url;  /* the default of --service-url */
  const char *printer_conf; /* the default of --printer-conf; also the library's own */
  const char *login_url;    /* where the library signs a password account in */
  const char *token_url;    /* where the library renews an OAuth account's access */
  const char *ca_bundle;    /* the CA certificates the library trusts */
  const char *ca_path;      /* and the folder it looks them up in */
};

/* A command line, read. */
struct connector_command {
  struct connector_options options;
  struct watch_options watch;
  int watching; /* --watch */
  int verbose;  /* --verbose */
};

/* Reads the command line into `command`, the defaults first. Returns -1 when there is a cycle to
 * run, else the status to exit with at once: 0 after --help or --version (printed on standard
 * output), CONNECTOR_EXIT_USAGE after a usage error (told on standard error). */
int options_parse(int argc, char **argv, const struct connector_defaults *defaults, struct connector_command *command);

/* Whether a file can be made in `dir` (ending in "/") now: 0, else the errno of the attempt. */
int folder_writable(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
