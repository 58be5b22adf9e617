/* The library writes its reasons with syslog; with LOG_PERROR the C library copies each line to
 * standard error itself, in a form of its own. Where the connector promises its own form there
 * (JSON only, or every line timed), standard error becomes a pipe, and the lines that arrive in
 * it are written in that form to the real standard error. */
#define _POSIX_C_SOURCE 200809L /* pipe, poll, pthreads beside strict C99 */
#include "library_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "report.h"

/* How long the reader sleeps at most before it looks whether it is to stop. */
#define POLL_MS 200
/* A longer line is shown in parts. */
#define PENDING_SIZE 4096

static struct {
  int started;
  int read_end;
  int saved_stderr;
  FILE *real_stderr;
  const struct connector_options *options;
  pthread_t reader;
  pthread_mutex_t lock;
  volatile int stopping;
  char pending[PENDING_SIZE]; /* a line not yet ended */
  size_t used;
} lines = {0, -1, -1, NULL, NULL, 0, PTHREAD_MUTEX_INITIALIZER, 0, {0}, 0};

/* The line without the program name syslog puts before it. */
static void show(char *line) {
  static const char ident[] = "cloudprint-connector: ";
  if (strncmp(line, ident, sizeof ident - 1) == 0) line += sizeof ident - 1;
  report_library_line(lines.options, lines.real_stderr, line);
}

/* Reads what the pipe holds now and shows each whole line; with `all`, the rest too. Called with
 * the lock held. */
static void drain(int all) {
  for (;;) {
    char *end;
    const ssize_t got = read(lines.read_end, lines.pending + lines.used, sizeof lines.pending - 1 - lines.used);
    if (got <= 0) break;
    lines.used += (size_t)got;
    lines.pending[lines.used] = '\0';
    while ((end = strchr(lines.pending, '\n')) != NULL) {
      *end = '\0';
      show(lines.pending);
      lines.used -= (size_t)(end + 1 - lines.pending);
      memmove(lines.pending, end + 1, lines.used + 1);
    }
    if (lines.used == sizeof lines.pending - 1) {
      show(lines.pending);
      lines.used = 0;
    }
  }
  if (all && lines.used > 0) {
    lines.pending[lines.used] = '\0';
    show(lines.pending);
    lines.used = 0;
  }
}

static void *read_lines(void *unused) {
  struct pollfd ready;
  (void)unused;
  ready.fd = lines.read_end;
  ready.events = POLLIN;
  while (!lines.stopping) {
    ready.revents = 0;
    if (poll(&ready, 1, POLL_MS) <= 0) continue;
    pthread_mutex_lock(&lines.lock);
    drain(0);
    pthread_mutex_unlock(&lines.lock);
    if (ready.revents & (POLLHUP | POLLERR)) break;
  }
  return NULL;
}

FILE *library_lines_start(const struct connector_options *options) {
  int ends[2];
  if (lines.started || pipe(ends) != 0) return NULL;
  lines.saved_stderr = dup(STDERR_FILENO);
  lines.real_stderr = lines.saved_stderr >= 0 ? fdopen(dup(lines.saved_stderr), "w") : NULL;
  /* Neither end ever waits: a reader that fell behind a full pipe costs lines, never a stall in
   * the library's syslog call. */
  if (lines.real_stderr == NULL || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 ||
      fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0 || dup2(ends[1], STDERR_FILENO) < 0) {
    if (lines.real_stderr != NULL) fclose(lines.real_stderr);
    if (lines.saved_stderr >= 0) close(lines.saved_stderr);
    close(ends[0]);
    close(ends[1]);
    return NULL;
  }
  close(ends[1]);
  lines.read_end = ends[0];
  lines.options = options;
  lines.stopping = 0;
  lines.used = 0;
  if (pthread_create(&lines.reader, NULL, read_lines, NULL) != 0) {
    dup2(lines.saved_stderr, STDERR_FILENO);
    close(lines.saved_stderr);
    close(lines.read_end);
    fclose(lines.real_stderr);
    return NULL;
  }
  lines.started = 1;
  return lines.real_stderr;
}

void library_lines_stop(void) {
  if (!lines.started) return;
  lines.stopping = 1;
  pthread_join(lines.reader, NULL);
  /* Standard error is the real one again, so the pipe's write end is closed and all of it read. */
  dup2(lines.saved_stderr, STDERR_FILENO);
  close(lines.saved_stderr);
  drain(1);
  close(lines.read_end);
  fclose(lines.real_stderr);
  lines.started = 0;
}

void library_lines_hold(void) {
  if (!lines.started) return;
  pthread_mutex_lock(&lines.lock);
  drain(0);
}

void library_lines_release(void) {
  if (lines.started) pthread_mutex_unlock(&lines.lock);
}
