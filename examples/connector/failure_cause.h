/* Why a call failed, as far as the connector can tell. The library's results say little (a
 * sign-in answers -1 for every failure, a transfer the negated libcurl code), so the cause is
 * worked out from what the service left in the header file, a probe of the service, or a look at
 * the files the library could not make. */
#ifndef CONNECTOR_FAILURE_CAUSE_H
#define CONNECTOR_FAILURE_CAUSE_H

#include <stddef.h>

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

enum failure_cause {
  CAUSE_UNREACHABLE, /* the service could not be reached (code: the negated libcurl code) */
  CAUSE_TLS,         /* the service's certificate did not verify (code: the negated libcurl code) */
  CAUSE_CREDENTIALS, /* the sign-in or renewal answered but gave no token */
  CAUSE_SERVICE,     /* the service answered an error (status and its message) */
  CAUSE_LOCAL        /* a problem on this machine: folder, printer configuration, account record,
                      * a request the library could not start */
};

struct failure {
  const char *step; /* what failed: "sign-in", "search", "fetch", "control", "setup" */
  enum failure_cause cause;
  int code;                          /* the negated libcurl code, else 0 */
  int status;                        /* the HTTP status, else 0 */
  char message[CONNECTOR_TEXT_SIZE]; /* libcurl's text, the service's message, or what is wrong here */
  char url[CONNECTOR_URL_SIZE];      /* what was tried, when it was a transfer; else "" */
};

/* A request call that did not complete, from its result: a negated libcurl code is the service
 * out of reach (or its certificate refused); -1 is a request the library could not start here
 * (CAUSE_LOCAL, with what is in the way of its files, and no URL: nothing went out). Call it
 * before the response files are removed: what is in their place is part of the answer. */
void failure_from_transfer(struct failure *failure, int result);

/* The reason of a download that did not complete, from the request call's result: libcurl's code
 * and text, or what kept the library from starting it. Like failure_from_transfer, before the
 * response files are removed. */
void failure_of_download(int result, char *reason, size_t size);

/* The status of the latest answer the library left in its header file (the last status line:
 * an interim "100 Continue" comes first), with its reason phrase; 0 when there is none. */
int failure_answered_status(char *phrase, size_t size);

/* Why a sign-in or a renewal gave no token, into `failure` (its step already set). Both answer -1
 * for every failure, so the cause is found in what the service answered, or, when nothing
 * answered, in a probe of the service. The response files are removed. */
void failure_explain_access(const struct connector_options *options, struct failure *failure);

/* A transfer failure that means the service is out of reach, so nothing more is tried this cycle. */
int failure_unreachable_code(int code);

/* A status a download may answer differently later: the service is busy or failing, or asks for time. */
int failure_passing_status(int status);

#ifdef __cplusplus
}
#endif

#endif
