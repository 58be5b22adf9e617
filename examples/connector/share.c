/* A pass of sharing, step by step: ask CUPS for its destinations and the service for this proxy's
 * printers; register each enabled destination the service does not list, update one whose
 * capabilities (by their hash) or state differ from what the service keeps, delete each listed
 * printer whose destination is gone or no longer enabled. Since the service keeps one printer
 * per proxy and name, a restart finds its printers listed and registers nothing again. */
#define _POSIX_C_SOURCE 200809L /* gethostname beside strict C99 */
#include "share.h"

#include <cjson/cJSON.h>
#include <cups/cups.h>
#include <device_platform.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "printer_capabilities.h"
#include "report.h"

#define SHARE_MAX_PRINTERS 256
#define SECTION_CAPACITY 1024
#define PRINTER_ID_SIZE 64

struct shared_printer {
  char id[PRINTER_ID_SIZE];
  char destination[CONNECTOR_TEXT_SIZE];
};

/* The last pass's printers, which the cycle then fetches jobs for. */
static struct shared_printer shared[SHARE_MAX_PRINTERS];
static int shared_count;

const char *share_destination(const char *printer_id) {
  int i;
  for (i = 0; printer_id != NULL && i < shared_count; ++i) {
    if (strcmp(shared[i].id, printer_id) == 0) return shared[i].destination;
  }
  return NULL;
}

static void say(const struct connector_options *options, const char *destination, const char *what) {
  if (!options->brief) connector_say(options, "shared printer %s: %s", destination, what);
}

static const char *text_of(const cJSON *object, const char *name) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

/* ---- Which destinations the device enables ---------------------------------------------------- */

/* The "cups destination" of every section of the printer configuration that the library enables
 * for cloud printing, one after the other in `out` (each ended by NUL); the count. */
static int mapped_destinations(const char *printer_conf, char (*out)[CONNECTOR_TEXT_SIZE], int capacity) {
  char line[CONNECTOR_URL_SIZE];
  int count = 0;
  FILE *file = printer_conf != NULL ? fopen(printer_conf, "r") : NULL;
  if (file == NULL) return 0;
  while (count < capacity && fgets(line, sizeof line, file) != NULL) {
    char *name = line + strspn(line, " \t");
    char *end = name + strcspn(name, "\r\n");
    OLIBCSzHash *section;
    const char *value;
    while (end > name && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (*name != '[' || end - name < 3 || end[-1] != ']') continue;
    end[-1] = '\0';
    ++name;
    name += strspn(name, " \t");
    end = name + strlen(name);
    while (end > name && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
    if (!ORVAIsGCPEnable(name)) continue;
    section = OLIBCSzHashAlloc(SECTION_CAPACITY);
    if (section == NULL) continue;
    /* The reader may hand back another table; whichever it holds now is ours to free. */
    if (OLIBCFileGetSection(printer_conf, name, &section) == 0) {
      value = OLIBCSzHashGetValue(section, "cups destination");
      if (value != NULL && value[0] != '\0') snprintf(out[count++], CONNECTOR_TEXT_SIZE, "%s", value);
    }
    if (section != NULL) OLIBCSzHashFree(section);
  }
  fclose(file);
  return count;
}

static int enabled(const char *destination, char (*mapped)[CONNECTOR_TEXT_SIZE], int mapped_count) {
  int i;
  for (i = 0; i < mapped_count; ++i) {
    if (strcmp(mapped[i], destination) == 0) return 1;
  }
  return ORVAIsGCPEnable(destination);
}

/* ---- What the service keeps ------------------------------------------------------------------- */

/* The SHA-256 of a text in hex, as the service hashes the capabilities it keeps. */
static void sha256_hex(const char *text, char *out, size_t size) {
  static const char hex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  unsigned int i;
  out[0] = '\0';
  if (EVP_Digest(text, strlen(text), digest, &length, EVP_sha256(), NULL) != 1 || 2 * length + 1 > size) return;
  for (i = 0; i < length; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  out[2 * length] = '\0';
}

static void joined_reasons(const cJSON *printer, char *out, size_t size) {
  const cJSON *reason;
  size_t used = 0;
  out[0] = '\0';
  cJSON_ArrayForEach(reason, cJSON_GetObjectItemCaseSensitive(printer, "stateReasons")) {
    const int written = snprintf(out + used, size - used, "%s%s", used > 0 ? "," : "",
                                 cJSON_IsString(reason) ? reason->valuestring : "");
    if (written < 0 || (size_t)written >= size - used) return;
    used += (size_t)written;
  }
}

static int same_state(const cJSON *listed, const struct printer_state *state) {
  char reasons[CONNECTOR_TEXT_SIZE];
  joined_reasons(listed, reasons, sizeof reasons);
  return strcmp(text_of(listed, "state"), state->state) == 0 &&
         strcmp(text_of(listed, "stateMessage"), state->message) == 0 && strcmp(reasons, state->reasons) == 0;
}

/* ---- The calls -------------------------------------------------------------------------------- */

/* Escaped texts of a printer's call, each its own allocation (a capabilities document escaped
 * may take three times its bytes). */
struct escaped {
  char *values[6];
  int count;
};

static const char *escape(struct escaped *kept, const char *value) {
  const size_t size = 3 * strlen(value) + 1;
  char *out = malloc(size);
  if (out == NULL || connector_form_escape(value, out, size) != 0) {
    free(out);
    return NULL;
  }
  kept->values[kept->count++] = out;
  return out;
}

static void release(struct escaped *kept) {
  while (kept->count > 0) free(kept->values[--kept->count]);
}

/* Fills the state's three fields of a parameter table from `at`; the next free slot. */
static int add_state(ParamPair *params, int at, struct escaped *kept, const struct printer_state *state) {
  params[at].name = "state";
  params[at++].value = state->state;
  params[at].name = "state_message";
  params[at++].value = escape(kept, state->message);
  params[at].name = "state_reasons";
  params[at++].value = escape(kept, state->reasons);
  return at;
}

/* "stopped (Out of paper; media-empty-error,paused)", as a line tells a state. */
static void state_text(const struct printer_state *state, char *out, size_t size) {
  const int message = state->message[0] != '\0';
  const int reasons = state->reasons[0] != '\0';
  snprintf(out, size, "%s%s%.400s%s%.300s%s", state->state, message || reasons ? " (" : "", state->message,
           message && reasons ? "; " : "", state->reasons, message || reasons ? ")" : "");
}

static int all_escaped(const ParamPair *params) {
  for (; params->name != NULL; ++params) {
    if (params->value == NULL) return 0;
  }
  return 1;
}

static int register_printer(const struct connector_options *options, struct connector_summary *summary,
                            const char *proxy, const char *destination, const char *capabilities,
                            const struct printer_state *state, char *id, size_t size) {
  struct escaped kept = {{NULL}, 0};
  ParamPair params[7];
  cJSON *answer = NULL;
  int at = 0;
  char line[CONNECTOR_TEXT_SIZE];
  memset(params, 0, sizeof params);
  params[at].name = "proxy";
  params[at++].value = escape(&kept, proxy);
  params[at].name = "name";
  params[at++].value = escape(&kept, destination);
  params[at].name = "capabilities";
  params[at++].value = escape(&kept, capabilities);
  add_state(params, at, &kept, state);
  if (all_escaped(params)) {
    answer = connector_call(options, summary, "register", params);
  } else {
    report_local_failure(options, summary, "register", "the printer %.200s cannot be sent (out of memory)",
                         destination);
  }
  release(&kept);
  if (answer == NULL) return -1;
  snprintf(id, size, "%s", text_of(cJSON_GetObjectItemCaseSensitive(answer, "printer"), "id"));
  cJSON_Delete(answer);
  {
    char told[CONNECTOR_URL_SIZE];
    state_text(state, told, sizeof told);
    snprintf(line, sizeof line, "registered as %.100s, %.380s", id, told);
  }
  say(options, destination, line);
  return 0;
}

/* Sends what changed: the capabilities (when `capabilities` is not NULL), the state (when
 * `state` is not NULL), or both. */
static int update_printer(const struct connector_options *options, struct connector_summary *summary, const char *id,
                          const char *destination, const char *capabilities, const struct printer_state *state) {
  struct escaped kept = {{NULL}, 0};
  ParamPair params[6];
  cJSON *answer = NULL;
  int at = 0;
  char line[CONNECTOR_URL_SIZE];
  memset(params, 0, sizeof params);
  params[at].name = "printerid";
  params[at++].value = escape(&kept, id);
  if (capabilities != NULL) {
    params[at].name = "capabilities";
    params[at++].value = escape(&kept, capabilities);
  }
  if (state != NULL) add_state(params, at, &kept, state);
  if (all_escaped(params)) {
    answer = connector_call(options, summary, "update", params);
  } else {
    report_local_failure(options, summary, "update", "the printer %.200s cannot be sent (out of memory)", destination);
  }
  release(&kept);
  if (answer == NULL) return -1;
  cJSON_Delete(answer);
  if (state == NULL) {
    snprintf(line, sizeof line, "updated its capabilities");
  } else {
    char told[CONNECTOR_URL_SIZE];
    state_text(state, told, sizeof told);
    snprintf(line, sizeof line, "updated its %sstate: %.900s", capabilities != NULL ? "capabilities and " : "", told);
  }
  say(options, destination, line);
  return 0;
}

static int delete_printer(const struct connector_options *options, struct connector_summary *summary, const char *id,
                          const char *destination, const char *why) {
  char escaped_id[CONNECTOR_TEXT_SIZE];
  char line[CONNECTOR_TEXT_SIZE];
  ParamPair params[] = {{"printerid", escaped_id}, {NULL, NULL}};
  cJSON *answer;
  if (connector_form_escape(id, escaped_id, sizeof escaped_id) != 0) return -1;
  answer = connector_call(options, summary, "delete", params);
  if (answer == NULL) return -1;
  cJSON_Delete(answer);
  snprintf(line, sizeof line, "deleted at the service (%s)", why);
  say(options, destination, line);
  return 0;
}

/* ---- A pass ----------------------------------------------------------------------------------- */

/* This proxy's printers at the service (the answer's "printers"), or NULL. */
static cJSON *listed_printers(const struct connector_options *options, struct connector_summary *summary,
                              const char *proxy) {
  char escaped_proxy[CONNECTOR_TEXT_SIZE];
  ParamPair params[] = {{"proxy", escaped_proxy}, {NULL, NULL}};
  if (connector_form_escape(proxy, escaped_proxy, sizeof escaped_proxy) != 0) {
    report_local_failure(options, summary, "list", "the proxy %.200s is too long to send", proxy);
    return NULL;
  }
  return connector_call(options, summary, "list", params);
}

static cJSON *listed_by_name(cJSON *printers, const char *name) {
  cJSON *printer;
  cJSON_ArrayForEach(printer, printers) {
    if (strcmp(text_of(printer, "name"), name) == 0) return printer;
  }
  return NULL;
}

static void keep_shared(struct shared_printer *next, int *count, const char *id, const char *destination) {
  if (*count >= SHARE_MAX_PRINTERS || id[0] == '\0') return;
  snprintf(next[*count].id, sizeof next[*count].id, "%s", id);
  snprintf(next[*count].destination, sizeof next[*count].destination, "%s", destination);
  ++*count;
}

/* Brings one enabled destination's printer in line with what CUPS reports. */
static int share_destination_now(const struct connector_options *options, struct connector_summary *summary,
                                 http_t *http, const char *proxy, const char *destination, const cJSON *listed,
                                 struct shared_printer *next, int *count) {
  char why[CONNECTOR_TEXT_SIZE];
  char hash[2 * EVP_MAX_MD_SIZE + 1];
  char id[PRINTER_ID_SIZE] = "";
  struct printer_state state;
  ipp_t *attributes = printer_attributes(http, destination, why, sizeof why);
  char *capabilities;
  int result = 0;
  if (attributes == NULL) {
    /* A destination CUPS could not describe now is kept as the service has it. */
    report_local_failure(options, summary, "share", "%s", why);
    if (listed != NULL) keep_shared(next, count, text_of(listed, "id"), destination);
    return -1;
  }
  capabilities = printer_capabilities_json(attributes);
  printer_state_of(attributes, &state);
  ippDelete(attributes);
  if (capabilities == NULL) {
    report_local_failure(options, summary, "share", "the capabilities of %.200s cannot be written (out of memory)",
                         destination);
    if (listed != NULL) keep_shared(next, count, text_of(listed, "id"), destination);
    return -1;
  }
  if (listed == NULL) {
    result = register_printer(options, summary, proxy, destination, capabilities, &state, id, sizeof id);
  } else {
    int same_capabilities;
    int same;
    sha256_hex(capabilities, hash, sizeof hash);
    same_capabilities = strcmp(hash, text_of(listed, "capabilitiesHash")) == 0;
    same = same_state(listed, &state);
    snprintf(id, sizeof id, "%s", text_of(listed, "id"));
    if (!same_capabilities || !same) {
      result = update_printer(options, summary, id, destination, same_capabilities ? NULL : capabilities,
                              same ? NULL : &state);
    }
  }
  free(capabilities);
  keep_shared(next, count, id, destination);
  return result;
}

static int in_cups(const cups_dest_t *dests, int count, const char *name) {
  int i;
  for (i = 0; i < count; ++i) {
    if (dests[i].instance == NULL && strcmp(dests[i].name, name) == 0) return 1;
  }
  return 0;
}

static void proxy_of(const struct connector_options *options, char *out, size_t size) {
  if (options->proxy != NULL && options->proxy[0] != '\0') {
    snprintf(out, size, "%s", options->proxy);
  } else if (gethostname(out, size) != 0 || out[0] == '\0') {
    snprintf(out, size, "cloudprint-connector");
  }
  out[size - 1] = '\0';
}

/* The pass itself, with CUPS and the service's list in hand. */
static int share_with(const struct connector_options *options, struct connector_summary *summary, http_t *http,
                      const cups_dest_t *dests, int dest_count, cJSON *printers, const char *proxy) {
  static char mapped[SHARE_MAX_PRINTERS][CONNECTOR_TEXT_SIZE];
  static struct shared_printer next[SHARE_MAX_PRINTERS];
  const int mapped_count = mapped_destinations(options->printer_conf, mapped, SHARE_MAX_PRINTERS);
  int next_count = 0;
  int result = 0;
  int i;
  const cJSON *printer;
  for (i = 0; i < dest_count; ++i) {
    /* An instance is the same queue with other defaults: the queue is shared once. */
    if (dests[i].instance != NULL || !enabled(dests[i].name, mapped, mapped_count)) continue;
    if (share_destination_now(options, summary, http, proxy, dests[i].name, listed_by_name(printers, dests[i].name),
                              next, &next_count) != 0) {
      result = -1;
    }
  }
  cJSON_ArrayForEach(printer, printers) {
    const char *name = text_of(printer, "name");
    int kept = 0;
    for (i = 0; i < next_count && !kept; ++i) kept = strcmp(next[i].id, text_of(printer, "id")) == 0;
    if (kept) continue;
    if (delete_printer(
            options, summary, text_of(printer, "id"), name,
            in_cups(dests, dest_count, name) ? "no longer enabled for cloud printing" : "no longer in CUPS") != 0) {
      result = -1;
    }
  }
  memcpy(shared, next, sizeof next[0] * (size_t)next_count);
  shared_count = next_count;
  return result;
}

int share_printers(const struct connector_options *options, struct connector_summary *summary) {
  char proxy[CONNECTOR_TEXT_SIZE];
  cups_dest_t *dests = NULL;
  cJSON *answer;
  int dest_count;
  int result;
  http_t *http = httpConnect2(cupsServer(), ippPort(), NULL, AF_UNSPEC, cupsEncryption(), 1, 30000, NULL);
  if (http == NULL) {
    report_local_failure(options, summary, "share", "CUPS cannot be reached at %.200s: %.250s", cupsServer(),
                         cupsLastErrorString());
    return -1;
  }
  dest_count = cupsGetDests2(http, &dests);
  /* No destination because CUPS could not be asked is not "every printer is gone". */
  if (dest_count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    report_local_failure(options, summary, "share", "CUPS cannot list its destinations: %.250s", cupsLastErrorString());
    httpClose(http);
    return -1;
  }
  proxy_of(options, proxy, sizeof proxy);
  answer = listed_printers(options, summary, proxy);
  result = answer == NULL ? -1
                          : share_with(options, summary, http, dests, dest_count,
                                       cJSON_GetObjectItemCaseSensitive(answer, "printers"), proxy);
  cJSON_Delete(answer);
  cupsFreeDests(dest_count, dests);
  httpClose(http);
  return result;
}
