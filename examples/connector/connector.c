/* An example connector: one full cycle of a device's cloud print connector, in C.
 *
 * The library leaves every answer in files; the connector reads each one back once, as a cJSON
 * tree, right after its call. Parameter values go on the wire as given, so the connector escapes
 * its own values before it puts them into a parameter table. */
#include "connector.h"

#include <cjson/cJSON.h>
#include <cloudprint.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "account_record.h"

#define MAX_PRINTERS 64
#define URL_SIZE 1024
#define VALUE_SIZE 512

struct printer {
  char id[VALUE_SIZE];
  char name[VALUE_SIZE];
};

static void say_args(const struct connector_options *options, const char *format, va_list args) {
  FILE *out = options->out != NULL ? options->out : stdout;
  vfprintf(out, format, args);
  fputc('\n', out);
  fflush(out);
}

void connector_say(const struct connector_options *options, const char *format, ...) {
  va_list args;
  va_start(args, format);
  say_args(options, format, args);
  va_end(args);
}

/* A line of the cycle's running account, left out when only job lines are wanted. */
#if defined(__GNUC__)
static void tell(const struct connector_options *options, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
#endif
static void tell(const struct connector_options *options, const char *format, ...) {
  va_list args;
  if (options->brief) return;
  va_start(args, format);
  say_args(options, format, args);
  va_end(args);
}

/* application/x-www-form-urlencoded escaping of one value. Returns 0, or -1 when it does not fit. */
static int form_escape(const char *value, char *out, size_t size) {
  static const char hex[] = "0123456789ABCDEF";
  size_t used = 0;
  for (; *value != '\0'; ++value) {
    const unsigned char c = (unsigned char)*value;
    const int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (used + (plain ? 1 : 3) >= size) return -1;
    if (plain) {
      out[used++] = (char)c;
    } else {
      out[used++] = '%';
      out[used++] = hex[c >> 4];
      out[used++] = hex[c & 0x0F];
    }
  }
  out[used] = '\0';
  return 0;
}

/* Whether the caller asked the cycle to take no further job. */
static int stopping(const struct connector_options *options) { return options->stop != NULL && *options->stop != 0; }

/* One service call; the answer's tree when it says "success", else NULL (the reason is told). */
static cJSON *call(const struct connector_options *options, const char *method, const ParamPair *params) {
  char url[URL_SIZE];
  cJSON *answer;
  const cJSON *success;
  const cJSON *message;
  int result;
  /* An OAuth token that is due is renewed first; a password account keeps its login. */
  if (connector_renew_access(options, 0) != 0) {
    connector_say(options, "  ! could not renew access before %s", method);
    return NULL;
  }
  snprintf(url, sizeof url, "%s%s", options->service_url, method);
  result = ORVAGoogleCloudRequest(url, params, gParamGCPHeader);
  if (result != 0) {
    connector_say(options, "  ! %s: the request did not complete (%d)", method, result);
    return NULL;
  }
  answer = ORVAGoolgeCloudJsonParser();
  if (answer == NULL) {
    connector_say(options, "  ! %s: the answer is not JSON", method);
    return NULL;
  }
  success = cJSON_GetObjectItem(answer, "success");
  if (!cJSON_IsTrue(success)) {
    message = cJSON_GetObjectItem(answer, "message");
    connector_say(options, "  ! %s failed: %s", method,
                  cJSON_IsString(message) ? message->valuestring : "no reason given");
    cJSON_Delete(answer);
    return NULL;
  }
  return answer;
}

static const char *string_member(const cJSON *object, const char *name) {
  const cJSON *item = cJSON_GetObjectItem(object, name);
  return cJSON_IsString(item) ? item->valuestring : NULL;
}

/* Reports a job's status; a reason goes along with ERROR. */
static int control(const struct connector_options *options, const char *job_id, const char *status,
                   const char *reason) {
  char id[VALUE_SIZE];
  char message[VALUE_SIZE];
  ParamPair params[4];
  cJSON *answer;
  int n = 0;
  if (form_escape(job_id, id, sizeof id) != 0) return -1;
  params[n].name = "jobid";
  params[n++].value = id;
  params[n].name = "status";
  params[n++].value = status;
  if (reason != NULL && form_escape(reason, message, sizeof message) == 0) {
    params[n].name = "message";
    params[n++].value = message;
  }
  params[n].name = NULL;
  params[n].value = NULL;
  answer = call(options, "control", params);
  if (answer == NULL) return -1;
  cJSON_Delete(answer);
  return 0;
}

/* Whether a downloaded file is a PDF: a refused download leaves a JSON answer in its place. */
static int is_pdf(const char *path, long long *size) {
  char head[5] = {0};
  struct stat st;
  FILE *file = fopen(path, "rb");
  size_t got;
  if (file == NULL) return 0;
  got = fread(head, 1, sizeof head, file);
  fclose(file);
  if (stat(path, &st) != 0) return 0;
  *size = (long long)st.st_size;
  return got == sizeof head && memcmp(head, "%PDF-", sizeof head) == 0;
}

/* Length of a URL's "scheme://host:port/" part, or 0 when it has none. */
static size_t origin_length(const char *url) {
  const char *host = strstr(url, "://");
  const char *slash;
  if (host == NULL) return 0;
  slash = strchr(host + 3, '/');
  return slash != NULL ? (size_t)(slash - url) + 1 : 0;
}

/* Whether a job's file lives on the service: the download carries the account's Authorization
 * header, which must never go to a host the answer merely names. */
static int on_service(const struct connector_options *options, const char *file_url) {
  const size_t length = origin_length(options->service_url);
  return length > 0 && origin_length(file_url) == length && strncmp(file_url, options->service_url, length) == 0;
}

/* Why a download did not give a PDF. A refusal lands in the download file as the service's JSON
 * answer; reading it back also removes it, and anything else that landed is removed too. */
static void download_refusal(char *reason, size_t size) {
  cJSON *answer = ORVAGoolgeCloudJsonParser();
  const char *message = string_member(answer, "message");
  snprintf(reason, size, "download refused: %s", message != NULL ? message : "not a PDF");
  cJSON_Delete(answer);
  ORVACurlCleanTmpFile();
}

static void print_job(const struct connector_options *options, struct connector_summary *summary, const cJSON *job) {
  const char *id = string_member(job, "id");
  const char *title = string_member(job, "title");
  const char *file_url = string_member(job, "fileUrl");
  char path[256];
  char reason[VALUE_SIZE];
  long long size = 0;
  int result;
  if (id == NULL || file_url == NULL) {
    connector_say(options, "  ! a job without id or fileUrl, skipped");
    summary->jobs_failed++;
    summary->failures++;
    return;
  }
  tell(options, "  job %s \"%s\"", id, title != NULL ? title : "");
  if (control(options, id, "IN_PROGRESS", NULL) != 0) {
    if (options->brief) connector_say(options, "job %s \"%s\": could not be taken", id, title != NULL ? title : "");
    summary->jobs_failed++;
    summary->failures++;
    return;
  }
  if (!on_service(options, file_url)) {
    snprintf(reason, sizeof reason, "the job's file is not on the service (%s)", file_url);
  } else if (connector_renew_access(options, 0) != 0) {
    snprintf(reason, sizeof reason, "could not renew access before the download");
  } else {
    /* The download goes over the same kept-alive handle, with the account's headers. */
    result =
        ORVACurlRequstKeepAlive(file_url, gParamGCPHeader, options->download_dir, strncmp(file_url, "https:", 6) == 0);
    if (result != 0) {
      /* What arrived before the failure is no job file. */
      ORVACurlCleanTmpFile();
      snprintf(reason, sizeof reason, "download failed (%d)", result);
    } else if (ORVACurlGetDownloadFilePath(path, (int)sizeof path) != 0) {
      snprintf(reason, sizeof reason, "the download left no file name");
    } else if (!is_pdf(path, &size)) {
      download_refusal(reason, sizeof reason);
    } else {
      tell(options, "    downloaded %lld bytes to %s", size, path);
      if (control(options, id, "DONE", NULL) == 0) {
        summary->jobs_done++;
        summary->bytes += size;
        tell(options, "    reported DONE");
        if (options->brief) {
          connector_say(options, "job %s \"%s\": DONE, %lld bytes in %s", id, title != NULL ? title : "", size, path);
        }
        return;
      }
      if (options->brief) {
        connector_say(options, "job %s \"%s\": printed to %s, but DONE was not taken", id, title != NULL ? title : "",
                      path);
      }
      summary->jobs_failed++;
      summary->failures++;
      return;
    }
  }
  tell(options, "    ! %s", reason);
  if (control(options, id, "ERROR", reason) == 0) {
    tell(options, "    reported ERROR");
    if (options->brief) connector_say(options, "job %s \"%s\": ERROR, %s", id, title != NULL ? title : "", reason);
  } else if (options->brief) {
    connector_say(options, "job %s \"%s\": failed (%s), and ERROR was not taken", id, title != NULL ? title : "",
                  reason);
  }
  summary->jobs_failed++;
  summary->failures++;
}

static int find_printers(const struct connector_options *options, struct connector_summary *summary,
                         struct printer *printers, int capacity) {
  static const ParamPair no_params[] = {{NULL, NULL}};
  const cJSON *list;
  const cJSON *item;
  int kept = 0;
  cJSON *answer = call(options, "search", no_params);
  if (answer == NULL) return -1;
  list = cJSON_GetObjectItem(answer, "printers");
  cJSON_ArrayForEach(item, list) {
    const char *id = string_member(item, "id");
    const char *name = string_member(item, "name");
    if (id == NULL || name == NULL) continue;
    summary->printers_found++;
    if (!ORVAIsGCPEnable(name)) {
      tell(options, "printer %s (%s): not enabled for cloud printing on this device, skipped", name, id);
      continue;
    }
    if (kept == capacity) {
      connector_say(options, "printer %s (%s): enabled, but past the %d printers of one cycle, skipped", name, id,
                    capacity);
      continue;
    }
    snprintf(printers[kept].id, sizeof printers[kept].id, "%s", id);
    snprintf(printers[kept].name, sizeof printers[kept].name, "%s", name);
    tell(options, "printer %s (%s): enabled", name, id);
    kept++;
  }
  cJSON_Delete(answer);
  summary->printers_enabled = kept;
  return kept;
}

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

/* The library names a download "<dir>cloud_print_<pid>.<n>.pdf" in a field of fixed size; a
 * folder that leaves no room for the longest such name would cut it. */
static int check_download_dir(const struct connector_options *options) {
  static const char longest_name[] = "cloud_print_4294967295.2147483647.pdf";
  struct stat st;
  if (strlen(options->download_dir) + sizeof longest_name > sizeof gszCurlBody) {
    connector_say(options, "! download folder %s: a longer name than the library keeps (%d characters)",
                  options->download_dir, (int)(sizeof gszCurlBody - sizeof longest_name));
    return -1;
  }
  if (stat(options->download_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    connector_say(options, "! download folder %s: not an existing folder", options->download_dir);
    return -1;
  }
  return 0;
}

int connector_prepare(const struct connector_options *given, struct connector_options *own, char *service_url,
                      char *download_dir, size_t size) {
  *own = *given;
  if (with_slash(given->service_url, service_url, size) != 0 ||
      with_slash(given->download_dir, download_dir, size) != 0) {
    connector_say(given, "! a service URL and a download folder are needed");
    return -1;
  }
  own->service_url = service_url;
  own->download_dir = download_dir;
  return check_download_dir(own);
}

int connector_sign_in(const struct connector_options *options, struct connector_summary *summary) {
  if (ORVAGoogleCloudDecideHeader() != 0) {
    connector_say(options, "! no registered account");
    summary->failures++;
    return -1;
  }
  tell(options, "account: %s", gbOauth ? "OAuth (refresh token)" : "password login");
  if (connector_renew_access(options, 1) != 0) {
    connector_say(options, "! could not %s", gbOauth ? "renew the access token" : "sign in");
    summary->failures++;
    return -1;
  }
  tell(options, "%s", gbOauth ? "access token renewed" : "signed in");
  return 0;
}

int connector_cycle(const struct connector_options *options, struct connector_summary *summary) {
  static struct printer printers[MAX_PRINTERS];
  int count;
  int i;
  const int failures_before = summary->failures;
  count = find_printers(options, summary, printers, MAX_PRINTERS);
  if (count < 0) summary->failures++;
  for (i = 0; i < count && !stopping(options); ++i) {
    char id[VALUE_SIZE];
    ParamPair params[2];
    const cJSON *job;
    cJSON *answer;
    tell(options, "printer %s: fetching jobs", printers[i].name);
    if (form_escape(printers[i].id, id, sizeof id) != 0) {
      summary->failures++;
      continue;
    }
    params[0].name = "printerid";
    params[0].value = id;
    params[1].name = NULL;
    params[1].value = NULL;
    answer = call(options, "fetch", params);
    if (answer == NULL) {
      summary->failures++;
      continue;
    }
    if (cJSON_GetArraySize(cJSON_GetObjectItem(answer, "jobs")) == 0) tell(options, "  no queued jobs");
    cJSON_ArrayForEach(job, cJSON_GetObjectItem(answer, "jobs")) {
      if (stopping(options)) break;
      print_job(options, summary, job);
    }
    cJSON_Delete(answer);
  }
  return summary->failures == failures_before ? 0 : -1;
}

int connector_service_reachable(const struct connector_options *options) {
  char url[URL_SIZE];
  int result;
  snprintf(url, sizeof url, "%ssearch", options->service_url);
  result = ORVACurlRequstKeepAlive(url, NULL, "", strncmp(url, "https:", 6) == 0);
  /* The answer (a refusal: no account headers went with it) is of no interest. */
  ORVACurlCleanTmpFile();
  return result == 0;
}

void connector_release(void) {
  /* A fresh start must not keep this run's handle, login values or response files. */
  ORVAGoogleCloudReset();
  ORVACurlCleanTmpFile();
  ORVACurlFree();
}

int connector_run(const struct connector_options *given, struct connector_summary *summary) {
  char service_url[URL_SIZE];
  char download_dir[URL_SIZE];
  struct connector_options own;
  memset(summary, 0, sizeof *summary);
  if (connector_prepare(given, &own, service_url, download_dir, sizeof service_url) != 0) {
    summary->failures++;
    return -1;
  }
  if (connector_sign_in(&own, summary) == 0) connector_cycle(&own, summary);
  connector_release();
  return summary->failures == 0 ? 0 : -1;
}
