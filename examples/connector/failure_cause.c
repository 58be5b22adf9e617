/* Working out why a call failed (see failure_cause.h): the cycle asks, the report layer tells. */
#define _POSIX_C_SOURCE 200809L /* lstat and O_NOFOLLOW beside strict C99 */
#include "failure_cause.h"

#include <cloudprint.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "options.h"

/* A transfer that failed, from its negated libcurl code. */
static void failure_from_code(struct failure *failure, int code) {
  const int verification = code == -(int)CURLE_PEER_FAILED_VERIFICATION || code == -(int)CURLE_SSL_CACERT_BADFILE ||
                           code == -(int)CURLE_SSL_ISSUER_ERROR || code == -(int)CURLE_SSL_PINNEDPUBKEYNOTMATCH;
  failure->cause = verification ? CAUSE_TLS : CAUSE_UNREACHABLE;
  failure->code = code;
  snprintf(failure->message, sizeof failure->message, "%s", curl_easy_strerror((CURLcode)-code));
}

/* The folder part of `path` with its final "/" ("./" when it has none). */
static void folder_of(const char *path, char *dir, size_t size) {
  const char *slash = strrchr(path, '/');
  if (slash == NULL) {
    snprintf(dir, size, "./");
  } else {
    snprintf(dir, size, "%.*s", (int)(slash - path + 1), path);
  }
}

/* What keeps the library from making its file `path` ("" when nothing does). It writes only a
 * regular file of this user with a single name, or one it makes afresh: anything else in that
 * place is refused, never followed or written. */
static void in_the_way(const char *path, char *why, size_t size) {
  struct stat st;
  why[0] = '\0';
  if (path[0] == '\0') return;
  if (lstat(path, &st) != 0) {
    const int error = errno;
    char dir[sizeof gszCurlBody];
    int cannot;
    if (error != ENOENT) {
      snprintf(why, size, "%s cannot be looked at (%s)", path, strerror(error));
      return;
    }
    folder_of(path, dir, sizeof dir);
    cannot = folder_writable(dir);
    if (cannot != 0)
      snprintf(why, size, "%.200s cannot be made: its folder cannot be written (%s)", path, strerror(cannot));
  } else if (S_ISLNK(st.st_mode)) {
    snprintf(why, size, "a symbolic link is in the place of %s", path);
  } else if (S_ISDIR(st.st_mode)) {
    snprintf(why, size, "a folder is in the place of %s", path);
  } else if (!S_ISREG(st.st_mode)) {
    snprintf(why, size, "something other than a file is in the place of %s", path);
  } else if (st.st_uid != geteuid()) {
    snprintf(why, size, "%s belongs to another user", path);
  } else if (st.st_nlink != 1) {
    snprintf(why, size, "%s has more than one name", path);
  }
}

/* Why a request could not start (the library's -1): what stands in the place of a file it makes
 * (the header file, the body or download file) or keeps its folder from taking one, else that it
 * gave no reason. */
static void explain_start(char *message, size_t size) {
  char why[CONNECTOR_TEXT_SIZE];
  /* The header file is made first: the body (or download) file's name is this call's only when
   * the header file was made. */
  in_the_way(gszCurlHeader, why, sizeof why);
  if (why[0] == '\0') in_the_way(gszCurlBody, why, sizeof why);
  if (why[0] == '\0') {
    snprintf(why, sizeof why,
             "the library gave no reason (out of memory, or libcurl could not be set up; its log "
             "line says which)");
  }
  snprintf(message, size, "%s", why);
}

void failure_from_transfer(struct failure *failure, int result) {
  char why[CONNECTOR_TEXT_SIZE];
  /* -1 is also what a transfer failing with libcurl code 1 (an unsupported protocol) returns; the
   * connector only ever asks for http:// and https:// URLs, so here it is a request that never
   * went out, and says nothing about the service. */
  if (result != -1) {
    failure_from_code(failure, result);
    return;
  }
  failure->cause = CAUSE_LOCAL;
  failure->code = 0;
  failure->url[0] = '\0';
  explain_start(why, sizeof why);
  snprintf(failure->message, sizeof failure->message, "the request could not be started: %.400s", why);
}

void failure_of_download(int result, char *reason, size_t size) {
  char why[CONNECTOR_TEXT_SIZE];
  if (result == -1) {
    explain_start(why, sizeof why);
    snprintf(reason, size, "the download could not be started: %.400s", why);
  } else {
    snprintf(reason, size, "download failed (%d: %.400s)", result, curl_easy_strerror((CURLcode)-result));
  }
}

int failure_answered_status(char *phrase, size_t size) {
  char line[CONNECTOR_TEXT_SIZE];
  int status = 0;
  /* Only the file the library wrote: a link or a folder planted at its name is not read. */
  const int fd = open(gszCurlHeader, O_RDONLY | O_NOFOLLOW);
  struct stat st;
  FILE *header = NULL;
  phrase[0] = '\0';
  if (fd < 0) return 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) header = fdopen(fd, "r");
  if (header == NULL) {
    close(fd);
    return 0;
  }
  while (fgets(line, sizeof line, header) != NULL) {
    int code = 0;
    int at = 0;
    if (strncmp(line, "HTTP/", 5) != 0 || sscanf(line, "%*s %d %n", &code, &at) < 1) continue;
    status = code;
    snprintf(phrase, size, "%s", at > 0 ? line + at : "");
    phrase[strcspn(phrase, "\r\n")] = '\0';
  }
  fclose(header);
  return status;
}

/* Whether the service answers at all: 0 when it answered (any status), else the request call's
 * result (the negated libcurl code, or -1: it could not start). The answer (a refusal: no
 * account headers went with it) is of no interest. Diagnosed before the response files go. */
static int probe_service(const struct connector_options *options, struct failure *failure) {
  char url[CONNECTOR_URL_SIZE];
  int result;
  snprintf(url, sizeof url, "%ssearch", options->service_url);
  result = ORVACurlRequstKeepAlive(url, NULL, "", strncmp(url, "https:", 6) == 0);
  if (result < 0 && failure != NULL) {
    /* What failed is the probe's transfer: its URL is the one tried. */
    snprintf(failure->url, sizeof failure->url, "%s", url);
    failure_from_transfer(failure, result);
  }
  ORVACurlCleanTmpFile();
  return result > 0 ? 0 : result;
}

/* A probe that could not start says nothing about the service: it counts as answering, so a watch
 * waits out no outage and the next sign-in tells the local failure. */
int connector_service_reachable(const struct connector_options *options) { return probe_service(options, NULL) >= -1; }

void failure_explain_access(const struct connector_options *options, struct failure *failure) {
  char phrase[CONNECTOR_TEXT_SIZE];
  const char *what = gbOauth ? "token renewal" : "sign-in";
  const int status = failure_answered_status(phrase, sizeof phrase);
  const char *endpoint = gbOauth ? options->token_url : options->login_url;
  if (endpoint != NULL) snprintf(failure->url, sizeof failure->url, "%s", endpoint);
  if (status == 0) {
    if (probe_service(options, failure) == 0) {
      failure->cause = CAUSE_UNREACHABLE;
      snprintf(failure->message, sizeof failure->message, "the %s endpoint did not answer", what);
    }
  } else if (status >= 400 && status < 500) {
    failure->cause = CAUSE_CREDENTIALS;
    failure->status = status;
    snprintf(failure->message, sizeof failure->message, "the %s answered %d %.300s and gave no token", what, status,
             phrase);
  } else if (status == 200) {
    /* An answer cut or garbled after its status line: the service hiccuped, the credentials may be fine. */
    failure->cause = CAUSE_SERVICE;
    failure->status = status;
    snprintf(failure->message, sizeof failure->message, "the %s answered 200 %.300s but gave no token", what, phrase);
  } else {
    failure->cause = CAUSE_SERVICE;
    failure->status = status;
    snprintf(failure->message, sizeof failure->message, "%s", phrase[0] != '\0' ? phrase : "no reason given");
  }
  ORVACurlCleanTmpFile();
}

int failure_unreachable_code(int code) {
  return code == -(int)CURLE_COULDNT_CONNECT || code == -(int)CURLE_COULDNT_RESOLVE_HOST ||
         code == -(int)CURLE_OPERATION_TIMEDOUT;
}

int failure_passing_status(int status) { return status >= 500 || status == 408 || status == 429; }
