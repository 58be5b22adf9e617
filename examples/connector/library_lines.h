/* The library's system log lines, shown on standard error in the connector's own form: with
 * --json each one an object {"time", "library"}, in a watch each line with its time. */
#ifndef CONNECTOR_LIBRARY_LINES_H
#define CONNECTOR_LIBRARY_LINES_H

#include <stdio.h>

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the system log's copy for standard error (openlog's LOG_PERROR) through a pipe that a
 * thread reads, and returns the stream that reaches the real standard error (the connector's
 * own failure lines go there); NULL when that cannot be set up (the lines then stay as they
 * are). `options` must outlive library_lines_stop. */
FILE *library_lines_start(const struct connector_options *options);
/* Shows what is left in the pipe and puts standard error back. */
void library_lines_stop(void);

/* For the report layer, around each line or object it writes: the library's lines written
 * before it come out first, and no two writers mix their lines. No-ops when not started. */
void library_lines_hold(void);
void library_lines_release(void);

#ifdef __cplusplus
}
#endif

#endif
