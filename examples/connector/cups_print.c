/* Hands a job file to CUPS and follows the CUPS job until it ends: the cloud job's state is the
 * printer's, not the connector's guess. Nothing here waits without a bound: a job that stops
 * moving is given up after the options' wait and taken back from CUPS. */
#define _POSIX_C_SOURCE 200809L /* nanosleep and clock_gettime beside strict C99 */
#include "cups_print.h"

#include <cups/cups.h>
#include <device_platform.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "job_ticket.h"
#include "printer_capabilities.h"

#define POLL_MS 200
#define SECTION_CAPACITY 1024
#define DEFAULT_CUPS_WAIT_MS 120000L

/* The destination the printer configuration names for `printer`, copied into `name`; 0 when its
 * section names none (or there is no such section). */
static int configured_destination(const char *printer_conf, const char *printer, char *name, size_t size) {
  const char *value;
  int found = 0;
  OLIBCSzHash *section;
  if (printer_conf == NULL) return 0;
  section = OLIBCSzHashAlloc(SECTION_CAPACITY);
  if (section == NULL) return 0;
  /* The reader may hand back another table; whichever it holds now is ours to free. */
  if (OLIBCFileGetSection(printer_conf, printer, &section) == 0) {
    value = OLIBCSzHashGetValue(section, "cups destination");
    if (value != NULL && value[0] != '\0') {
      snprintf(name, size, "%s", value);
      found = 1;
    }
  }
  if (section != NULL) OLIBCSzHashFree(section);
  return found;
}

/* Whether CUPS' failure is one that trying again cannot cure: the request itself was refused
 * (a client error, a queue that rejects jobs). Anything else (CUPS away, restarting, busy) may pass. */
static int lasting_cups_error(ipp_status_t status) {
  return (status >= IPP_STATUS_ERROR_BAD_REQUEST && status < IPP_STATUS_ERROR_INTERNAL) ||
         status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS;
}

static http_t *connect_cups(struct cups_print_result *result, enum cups_outcome outcome_on_failure) {
  http_t *http = httpConnect2(cupsServer(), ippPort(), NULL, AF_UNSPEC, cupsEncryption(), 1, 30000, NULL);
  if (http == NULL) {
    result->outcome = outcome_on_failure;
    /* libcups keeps its own words for the failure; errno after the call may be anything. */
    snprintf(result->reason, sizeof result->reason, "CUPS cannot be reached at %.200s: %.250s", cupsServer(),
             cupsLastErrorString());
  }
  return http;
}

/* The destination's entry from CUPS, or NULL with the reason told. */
static cups_dest_t *find_destination(http_t *http, const struct connector_options *options, const char *printer,
                                     const char *shared, struct cups_print_result *result) {
  char name[CONNECTOR_TEXT_SIZE];
  const char *wanted = NULL;
  cups_dest_t *dest;
  if (shared != NULL) {
    wanted = shared;
  } else if (configured_destination(options->printer_conf, printer, name, sizeof name)) {
    wanted = name;
  } else if (options->cups_destination != NULL && options->cups_destination[0] != '\0') {
    wanted = options->cups_destination;
  }
  dest = cupsGetNamedDest(http, wanted, NULL);
  if (dest == NULL) {
    const ipp_status_t status = cupsLastError();
    result->outcome = status == IPP_STATUS_OK || lasting_cups_error(status) ? CUPS_LASTING : CUPS_PASSING;
    if (wanted != NULL) {
      snprintf(result->reason, sizeof result->reason, "unknown CUPS destination %.200s (%.200s)", wanted,
               cupsLastErrorString());
    } else {
      snprintf(result->reason, sizeof result->reason, "no default CUPS destination");
    }
    if (result->outcome == CUPS_PASSING && wanted != NULL) {
      snprintf(result->reason, sizeof result->reason, "CUPS cannot look up destination %.200s: %.200s", wanted,
               cupsLastErrorString());
    }
    return NULL;
  }
  snprintf(result->destination, sizeof result->destination, "%s", dest->name);
  return dest;
}

/* The job's options from its ticket, as far as the destination takes them: what it reports is
 * asked afresh, since a queue's driver may have changed since it was shared. */
static int ticket_options(http_t *http, const char *destination, const cJSON *ticket, cups_option_t **options,
                          struct cups_print_result *result) {
  struct job_ticket_result mapped;
  char why[CONNECTOR_TEXT_SIZE];
  ipp_t *attributes;
  int count;
  if (!cJSON_IsObject(ticket)) return 0;
  attributes = printer_attributes(http, destination, why, sizeof why);
  if (attributes == NULL) {
    /* Nothing is known to be taken: every option is left out, and said to be. */
    attributes = ippNew();
  }
  count = job_ticket_options(ticket, attributes, destination, 0, options, &mapped);
  ippDelete(attributes);
  snprintf(result->applied, sizeof result->applied, "%s", mapped.applied);
  snprintf(result->left_out, sizeof result->left_out, "%s", mapped.left_out);
  return count;
}

void cups_submit(const struct connector_options *options, const char *printer, const char *destination,
                 const char *file, const char *title, const cJSON *ticket, struct cups_print_result *result) {
  http_t *http;
  cups_dest_t *dest;
  memset(result, 0, sizeof *result);
  http = connect_cups(result, CUPS_PASSING);
  if (http == NULL) return;
  dest = find_destination(http, options, printer, destination, result);
  if (dest != NULL) {
    cups_option_t *job_options = NULL;
    const int count = ticket_options(http, dest->name, ticket, &job_options, result);
    result->job_id = cupsPrintFile2(http, dest->name, file, title, count, job_options);
    cupsFreeOptions(count, job_options);
    if (result->job_id == 0) {
      result->outcome = lasting_cups_error(cupsLastError()) ? CUPS_LASTING : CUPS_PASSING;
      snprintf(result->reason, sizeof result->reason, "CUPS refused the document on %.100s: %.300s", dest->name,
               cupsLastErrorString());
    } else {
      result->handed_over = 1;
      result->outcome = CUPS_UNSETTLED;
    }
    cupsFreeDests(1, dest);
  }
  httpClose(http);
}

/* ---- Following a job ---------------------------------------------------------------------------- */

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void wait_poll_interval(void) {
  struct timespec pause;
  pause.tv_sec = 0;
  pause.tv_nsec = POLL_MS * 1000000L;
  nanosleep(&pause, NULL);
}

/* The values of a keyword attribute joined by ",", or "none". */
static void keywords(ipp_t *response, const char *attribute, char *out, size_t size) {
  ipp_attribute_t *values = ippFindAttribute(response, attribute, IPP_TAG_KEYWORD);
  size_t used = 0;
  int i;
  snprintf(out, size, "none");
  for (i = 0; values != NULL && i < ippGetCount(values); ++i) {
    const int written = snprintf(out + used, size - used, "%s%s", i > 0 ? "," : "", ippGetString(values, i, NULL));
    if (written < 0 || (size_t)written >= size - used) break;
    used += (size_t)written;
  }
}

static const char *text_attribute(ipp_t *response, const char *attribute) {
  const char *text = ippGetString(ippFindAttribute(response, attribute, IPP_TAG_TEXT), 0, NULL);
  return text != NULL ? text : "";
}

/* Asks for `attributes` of the object at `uri` (a printer or a job). */
static ipp_t *get_attributes(http_t *http, ipp_op_t operation, const char *uri_name, const char *uri,
                             const char *const *attributes, int count) {
  ipp_t *request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uri_name, NULL, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", NULL, cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", count, NULL, attributes);
  return cupsDoRequest(http, request, "/");
}

/* How the destination stands: whether it is stopped, and what it says (its state message, else
 * its state reasons). */
static int destination_stopped(http_t *http, const char *destination, char *says, size_t size) {
  static const char *const wanted[] = {"printer-state", "printer-state-message", "printer-state-reasons"};
  char uri[CONNECTOR_TEXT_SIZE];
  char reasons[CONNECTOR_TEXT_SIZE];
  const char *message;
  ipp_t *response;
  int stopped;
  snprintf(uri, sizeof uri, "ipp://localhost/printers/%.400s", destination);
  response = get_attributes(http, IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", uri, wanted, 3);
  stopped = ippGetInteger(ippFindAttribute(response, "printer-state", IPP_TAG_ENUM), 0) == IPP_PSTATE_STOPPED;
  keywords(response, "printer-state-reasons", reasons, sizeof reasons);
  message = text_attribute(response, "printer-state-message");
  snprintf(says, size, "%.300s", message[0] != '\0' ? message : reasons);
  ippDelete(response);
  return stopped;
}

static const char *job_state_word(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "printing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    default:
      break;
  }
  return "completed";
}

/* One look at the job: its state and what it and its printer say. */
struct job_look {
  ipp_jstate_t state; /* 0: CUPS could not be asked */
  int not_found;      /* CUPS does not know the job */
  int queue_stopped;
  char reasons[CONNECTOR_TEXT_SIZE];
  char says[CONNECTOR_TEXT_SIZE];    /* the job's printer message, else the queue's */
  char progress[CONNECTOR_URL_SIZE]; /* everything that moves while a job prints */
};

static void look_at_job(http_t *http, int job_id, const char *destination, struct job_look *look) {
  static const char *const wanted[] = {"job-state",
                                       "job-state-reasons",
                                       "job-printer-state-message",
                                       "job-media-sheets-completed",
                                       "job-impressions-completed",
                                       "job-k-octets-processed"};
  char uri[CONNECTOR_TEXT_SIZE];
  ipp_t *response;
  memset(look, 0, sizeof *look);
  snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", job_id);
  response = get_attributes(http, IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", uri, wanted, 6);
  look->state = (ipp_jstate_t)ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
  if (response == NULL || look->state == 0) {
    look->state = 0;
    look->not_found = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
    ippDelete(response);
    return;
  }
  keywords(response, "job-state-reasons", look->reasons, sizeof look->reasons);
  snprintf(look->says, sizeof look->says, "%s", text_attribute(response, "job-printer-state-message"));
  snprintf(look->progress, sizeof look->progress, "%d %.300s %.300s %d %d %d", (int)look->state, look->reasons,
           look->says, ippGetInteger(ippFindAttribute(response, "job-media-sheets-completed", IPP_TAG_INTEGER), 0),
           ippGetInteger(ippFindAttribute(response, "job-impressions-completed", IPP_TAG_INTEGER), 0),
           ippGetInteger(ippFindAttribute(response, "job-k-octets-processed", IPP_TAG_INTEGER), 0));
  ippDelete(response);
  if (look->state < IPP_JSTATE_CANCELED) {
    char queue_says[CONNECTOR_TEXT_SIZE];
    look->queue_stopped = destination_stopped(http, destination, queue_says, sizeof queue_says);
    if (look->says[0] == '\0' || look->queue_stopped) snprintf(look->says, sizeof look->says, "%s", queue_says);
  }
}

/* Takes the job back from CUPS so that it cannot print after the connector gave up on it. */
static void take_back(http_t *http, const char *destination, int job_id, struct cups_print_result *result,
                      const char *why) {
  if (cupsCancelJob2(http, destination, job_id, 0) == IPP_STATUS_OK) {
    result->outcome = CUPS_PASSING;
    snprintf(result->reason, sizeof result->reason, "%s", why);
  } else {
    result->outcome = CUPS_UNSETTLED;
    snprintf(result->reason, sizeof result->reason, "%.250s; CUPS job %d could not be cancelled: %.200s", why, job_id,
             cupsLastErrorString());
  }
}

static void give_up_waiting(http_t *http, const char *destination, int job_id, const struct job_look *look,
                            long wait_ms, struct cups_print_result *result) {
  char why[CONNECTOR_TEXT_SIZE];
  if (look->queue_stopped) {
    snprintf(why, sizeof why, "CUPS destination %.100s is stopped: %.300s", destination, look->says);
  } else {
    snprintf(why, sizeof why, "CUPS job %d %s for %lds without progress (%.150s)%s%.150s", job_id,
             job_state_word(look->state), (wait_ms + 999) / 1000, look->reasons, look->says[0] != '\0' ? ": " : "",
             look->says);
  }
  take_back(http, destination, job_id, result, why);
}

/* A line while CUPS keeps the job waiting, each time what it says changes. */
static void tell_waiting(const struct connector_options *options, int job_id, const struct job_look *look, char *last,
                         size_t size) {
  char line[CONNECTOR_URL_SIZE];
  if (look->state == IPP_JSTATE_PROCESSING && !look->queue_stopped) return;
  snprintf(line, sizeof line, "waiting for CUPS: job %d %s%s, printer says: %.300s", job_id,
           look->queue_stopped ? "pending on a stopped queue" : job_state_word(look->state),
           look->state == IPP_JSTATE_HELD ? " (held for later)" : "", look->says[0] != '\0' ? look->says : "nothing");
  if (strcmp(line, last) == 0) return;
  snprintf(last, size, "%s", line);
  if (!options->json) connector_say(options, "%s", line);
}

static void follow(const struct connector_options *options, http_t *http, int job_id, const char *destination,
                   struct cups_print_result *result) {
  const long wait_ms = options->cups_wait_ms > 0 ? options->cups_wait_ms : DEFAULT_CUPS_WAIT_MS;
  char last_progress[CONNECTOR_URL_SIZE] = "";
  char last_line[CONNECTOR_URL_SIZE] = "";
  long long moved_at = now_ms();
  for (;;) {
    struct job_look look;
    look_at_job(http, job_id, destination, &look);
    if (look.state == 0) {
      /* A job CUPS no longer knows cannot print any more; one it could not be asked about might. */
      result->outcome = look.not_found ? CUPS_LASTING : CUPS_UNSETTLED;
      snprintf(result->reason, sizeof result->reason, "CUPS job %d %s: %s", job_id,
               look.not_found ? "is not known to CUPS any more" : "cannot be followed", cupsLastErrorString());
      return;
    }
    if (look.state == IPP_JSTATE_COMPLETED) {
      result->outcome = CUPS_COMPLETED;
      return;
    }
    if (look.state >= IPP_JSTATE_CANCELED) {
      result->outcome = CUPS_LASTING;
      snprintf(result->reason, sizeof result->reason, "CUPS job %d %s (%.200s)%s%.200s", job_id,
               job_state_word(look.state), look.reasons, look.says[0] != '\0' ? ": " : "", look.says);
      return;
    }
    if (strcmp(look.progress, last_progress) != 0) {
      snprintf(last_progress, sizeof last_progress, "%s", look.progress);
      moved_at = now_ms();
    }
    tell_waiting(options, job_id, &look, last_line, sizeof last_line);
    /* Told to stop while CUPS still holds the job, which may be for ever: the job is taken back,
     * since one left behind would print with no status ever reported. One printing is waited for. */
    if (look.state != IPP_JSTATE_PROCESSING && connector_stopping(options)) {
      char why[CONNECTOR_TEXT_SIZE];
      snprintf(why, sizeof why, "the connector stopped while CUPS held job %d; cancelled there", job_id);
      take_back(http, destination, job_id, result, why);
      return;
    }
    if (now_ms() - moved_at >= wait_ms) {
      give_up_waiting(http, destination, job_id, &look, wait_ms, result);
      return;
    }
    wait_poll_interval();
  }
}

void cups_follow(const struct connector_options *options, int job_id, const char *destination,
                 struct cups_print_result *result) {
  http_t *http;
  memset(result, 0, sizeof *result);
  result->handed_over = 1;
  result->job_id = job_id;
  snprintf(result->destination, sizeof result->destination, "%s", destination);
  http = connect_cups(result, CUPS_UNSETTLED);
  if (http == NULL) return;
  follow(options, http, job_id, destination, result);
  httpClose(http);
}
