/* Hands a job file to CUPS and follows the CUPS job until it ends: the cloud job's state is the
 * printer's, not the connector's guess. */
#define _POSIX_C_SOURCE 200809L /* nanosleep beside strict C99 */
#include "cups_print.h"

#include <cups/cups.h>
#include <device_platform.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define POLL_MS 200
#define SECTION_CAPACITY 1024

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

/* The destination's entry from CUPS, or NULL with the reason told. */
static cups_dest_t *find_destination(http_t *http, const struct connector_options *options, const char *printer,
                                     struct cups_print_result *result) {
  char name[CONNECTOR_TEXT_SIZE];
  const char *wanted = NULL;
  cups_dest_t *dest;
  if (configured_destination(options->printer_conf, printer, name, sizeof name)) {
    wanted = name;
  } else if (options->cups_destination != NULL && options->cups_destination[0] != '\0') {
    wanted = options->cups_destination;
  }
  dest = cupsGetNamedDest(http, wanted, NULL);
  if (dest == NULL) {
    if (wanted != NULL) {
      snprintf(result->reason, sizeof result->reason, "unknown CUPS destination %.200s (%.200s)", wanted,
               cupsLastErrorString());
    } else {
      snprintf(result->reason, sizeof result->reason, "no default CUPS destination");
    }
    return NULL;
  }
  snprintf(result->destination, sizeof result->destination, "%s", dest->name);
  return dest;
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

/* Whether the destination is stopped; its reason (CUPS' state message, else its state reasons)
 * goes into `reason`. */
static int destination_stopped(http_t *http, const cups_dest_t *dest, char *reason, size_t size) {
  static const char *const wanted[] = {"printer-state", "printer-state-message", "printer-state-reasons"};
  const char *uri = cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
  char reasons[CONNECTOR_TEXT_SIZE];
  ipp_t *response;
  int stopped;
  if (uri == NULL) return 0;
  response = get_attributes(http, IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", uri, wanted, 3);
  stopped = ippGetInteger(ippFindAttribute(response, "printer-state", IPP_TAG_ENUM), 0) == IPP_PSTATE_STOPPED;
  if (stopped) {
    keywords(response, "printer-state-reasons", reasons, sizeof reasons);
    const char *message = text_attribute(response, "printer-state-message");
    snprintf(reason, size, "CUPS destination %.100s is stopped: %.300s", dest->name,
             message[0] != '\0' ? message : reasons);
  }
  ippDelete(response);
  return stopped;
}

static const char *job_state_word(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    default:
      break;
  }
  return "held";
}

static int stopping(const struct connector_options *options) { return options->stop != NULL && *options->stop != 0; }

/* Follows the CUPS job until it ends, or waits on a stopped destination. */
static void follow_job(const struct connector_options *options, http_t *http, const cups_dest_t *dest,
                       struct cups_print_result *result) {
  static const char *const wanted[] = {"job-state", "job-state-reasons", "job-printer-state-message"};
  char uri[CONNECTOR_TEXT_SIZE];
  snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", result->job_id);
  for (;;) {
    char reasons[CONNECTOR_TEXT_SIZE];
    ipp_t *response = get_attributes(http, IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", uri, wanted, 3);
    const ipp_jstate_t state = (ipp_jstate_t)ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
    if (response == NULL || state == 0) {
      snprintf(result->reason, sizeof result->reason, "CUPS job %d cannot be followed: %s", result->job_id,
               cupsLastErrorString());
      ippDelete(response);
      return;
    }
    if (state == IPP_JSTATE_COMPLETED) {
      result->completed = 1;
      ippDelete(response);
      return;
    }
    if (state >= IPP_JSTATE_STOPPED) {
      const char *message = text_attribute(response, "job-printer-state-message");
      keywords(response, "job-state-reasons", reasons, sizeof reasons);
      snprintf(result->reason, sizeof result->reason, "CUPS job %d %s (%.200s)%s%.200s", result->job_id,
               job_state_word(state), reasons, message[0] != '\0' ? ": " : "", message);
      ippDelete(response);
      return;
    }
    ippDelete(response);
    /* A job still waiting on a stopped destination would print whenever someone starts it again,
     * long after the cloud job was reported failed. */
    if (state != IPP_JSTATE_PROCESSING && destination_stopped(http, dest, result->reason, sizeof result->reason)) {
      cupsCancelJob2(http, dest->name, result->job_id, 0);
      return;
    }
    /* Told to stop while CUPS still holds the job, which may be for ever: the job is taken back,
     * since one left behind would print with no status ever reported, and print again when the
     * service hands it out once more. A job already printing is waited for. */
    if (state != IPP_JSTATE_PROCESSING && stopping(options)) {
      cupsCancelJob2(http, dest->name, result->job_id, 0);
      snprintf(result->reason, sizeof result->reason, "CUPS job %d cancelled: the connector stopped while CUPS held it",
               result->job_id);
      return;
    }
    wait_poll_interval();
  }
}

void cups_print(const struct connector_options *options, const char *printer, const char *file, const char *title,
                struct cups_print_result *result) {
  http_t *http;
  cups_dest_t *dest;
  memset(result, 0, sizeof *result);
  http = httpConnect2(cupsServer(), ippPort(), NULL, AF_UNSPEC, cupsEncryption(), 1, 30000, NULL);
  if (http == NULL) {
    snprintf(result->reason, sizeof result->reason, "CUPS cannot be reached at %s: %s", cupsServer(), strerror(errno));
    return;
  }
  dest = find_destination(http, options, printer, result);
  if (dest != NULL) {
    result->job_id = cupsPrintFile2(http, dest->name, file, title, 0, NULL);
    if (result->job_id == 0) {
      snprintf(result->reason, sizeof result->reason, "CUPS refused the document on %.100s: %.300s", dest->name,
               cupsLastErrorString());
    } else {
      result->handed_over = 1;
      follow_job(options, http, dest, result);
    }
    cupsFreeDests(1, dest);
  }
  httpClose(http);
}
