/* An example connector: one full cycle of a device's cloud print connector, in C.
 *
 * The file reads as the cycle runs: sign in, list the account's printers, keep the ones the device
 * enables, fetch each one's jobs, download each job, print it, report how it ended.
 *
 * The library leaves every answer in files; the connector reads each one back once, as a cJSON
 * tree, right after its call. Parameter values go on the wire as given, so the connector escapes
 * its own values before it puts them into a parameter table. Where the library's result does not
 * say why something failed (a sign-in answers -1 for every failure), the connector finds out
 * itself: the status line the service left in the header file, or a probe of the service. */
#include "connector.h"

#include <cjson/cJSON.h>
#include <cloudprint.h>
#include <curl/curl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account_record.h"
#include "cups_print.h"
#include "report.h"

/* ---- Telling what happens ------------------------------------------------------------------- */

/* A line of the cycle's running account, left out when only job lines are wanted. */
#if defined(__GNUC__)
static void tell(const struct connector_options *options, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
#endif
static void tell(const struct connector_options *options, const char *format, ...) {
  va_list args;
  if (options->brief || options->json) return;
  va_start(args, format);
  report_vsay(options, format, args);
  va_end(args);
}

#if defined(__GNUC__)
static void fail_local(const struct connector_options *options, struct connector_summary *summary, const char *step,
                       const char *format, ...) __attribute__((format(printf, 4, 5)));
#endif
static void fail_local(const struct connector_options *options, struct connector_summary *summary, const char *step,
                       const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_local_failurev(options, summary, step, format, args);
  va_end(args);
}

/* ---- Why a call failed ------------------------------------------------------------------------ */

/* A transfer that failed, from its negated libcurl code. */
static void failure_from_code(struct failure *failure, int code) {
  const int verification = code == -(int)CURLE_PEER_FAILED_VERIFICATION || code == -(int)CURLE_SSL_CACERT_BADFILE ||
                           code == -(int)CURLE_SSL_ISSUER_ERROR || code == -(int)CURLE_SSL_PINNEDPUBKEYNOTMATCH;
  failure->cause = verification ? CAUSE_TLS : CAUSE_UNREACHABLE;
  failure->code = code;
  snprintf(failure->message, sizeof failure->message, "%s", curl_easy_strerror((CURLcode)-code));
}

/* The status of the latest answer the library left in its header file (the last status line:
 * an interim "100 Continue" comes first), with its reason phrase; 0 when there is none. */
static int answered_status(char *phrase, size_t size) {
  char line[CONNECTOR_TEXT_SIZE];
  int status = 0;
  FILE *header = fopen(gszCurlHeader, "r");
  phrase[0] = '\0';
  if (header == NULL) return 0;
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

/* Whether the service answers at all: 0 when it answered (any status), else the negated libcurl
 * code. The answer (a refusal: no account headers went with it) is of no interest. */
static int probe_service(const struct connector_options *options) {
  char url[CONNECTOR_URL_SIZE];
  int result;
  snprintf(url, sizeof url, "%ssearch", options->service_url);
  result = ORVACurlRequstKeepAlive(url, NULL, "", strncmp(url, "https:", 6) == 0);
  ORVACurlCleanTmpFile();
  return result > 0 ? 0 : result;
}

int connector_service_reachable(const struct connector_options *options) { return probe_service(options) == 0; }

/* Why a sign-in or a renewal gave no token. Both answer -1 for every failure, so the cause is
 * found in what the service answered, or, when nothing answered, in a probe of the service. */
static void explain_access_failure(const struct connector_options *options, struct failure *failure) {
  char phrase[CONNECTOR_TEXT_SIZE];
  const char *what = gbOauth ? "token renewal" : "sign-in";
  const int status = answered_status(phrase, sizeof phrase);
  const char *endpoint = gbOauth ? options->token_url : options->login_url;
  if (endpoint != NULL) snprintf(failure->url, sizeof failure->url, "%s", endpoint);
  if (status == 0) {
    const int code = probe_service(options);
    if (code < 0) {
      /* What failed is the probe's transfer: its URL is the one tried. */
      snprintf(failure->url, sizeof failure->url, "%ssearch", options->service_url);
      failure_from_code(failure, code);
    } else {
      failure->cause = CAUSE_UNREACHABLE;
      snprintf(failure->message, sizeof failure->message, "the %s endpoint did not answer", what);
    }
  } else if (status == 200 || (status >= 400 && status < 500)) {
    failure->cause = CAUSE_CREDENTIALS;
    failure->status = status;
    snprintf(failure->message, sizeof failure->message, "the %s answered %d %.300s and gave no token", what, status,
             phrase);
  } else {
    failure->cause = CAUSE_SERVICE;
    failure->status = status;
    snprintf(failure->message, sizeof failure->message, "%s", phrase[0] != '\0' ? phrase : "no reason given");
  }
  ORVACurlCleanTmpFile();
}

/* ---- Access ----------------------------------------------------------------------------------- */

/* Every renewal goes through here: an OAuth token that is due (or any, when forced) is renewed
 * first; a password account keeps its login unless forced. Whatever must follow a renewal (a
 * rotated refresh token written back to the account record, say) belongs right after it. */
static int renew_access(const struct connector_options *options, struct connector_summary *summary, int force,
                        const char *step) {
  struct failure failure;
  if (connector_renew_access(options, force) == 0) return 0;
  memset(&failure, 0, sizeof failure);
  failure.step = step;
  explain_access_failure(options, &failure);
  report_failure(options, summary, &failure);
  return -1;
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

static const char *string_member(const cJSON *object, const char *name) {
  const cJSON *item = cJSON_GetObjectItem(object, name);
  return cJSON_IsString(item) ? item->valuestring : NULL;
}

/* One service call; the answer's tree when it says "success", else NULL (the failure is told and
 * counted, with its cause). */
static cJSON *call(const struct connector_options *options, struct connector_summary *summary, const char *method,
                   const ParamPair *params) {
  char url[CONNECTOR_URL_SIZE];
  struct failure failure;
  cJSON *answer;
  int result;
  int attempt;
  if (renew_access(options, summary, 0, method) != 0) return NULL;
  snprintf(url, sizeof url, "%s%s", options->service_url, method);
  /* A token the service stopped honouring before its time (expired or revoked there) is refused
   * with 403: access is renewed once, and the call made again with the new token. */
  for (attempt = 0;; ++attempt) {
    memset(&failure, 0, sizeof failure);
    failure.step = method;
    snprintf(failure.url, sizeof failure.url, "%s", url);
    result = ORVAGoogleCloudRequest(url, params, gParamGCPHeader);
    if (result < -1) {
      failure_from_code(&failure, result);
      report_failure(options, summary, &failure);
      return NULL;
    }
    if (result != 0) {
      fail_local(options, summary, method, "the request could not be made (the system log says why)");
      return NULL;
    }
    failure.status = answered_status(failure.message, sizeof failure.message);
    answer = ORVAGoolgeCloudJsonParser();
    if (cJSON_IsTrue(cJSON_GetObjectItem(answer, "success"))) return answer;
    if (failure.status != 403 || attempt > 0) break;
    tell(options, "%s: access refused (%s), renewing it", method,
         string_member(answer, "message") != NULL ? string_member(answer, "message") : "HTTP 403");
    cJSON_Delete(answer);
    if (renew_access(options, summary, 1, method) != 0) return NULL;
  }
  /* The service's own message says more than the status line's phrase. */
  if (string_member(answer, "message") != NULL) {
    snprintf(failure.message, sizeof failure.message, "%s", string_member(answer, "message"));
  } else if (answer == NULL) {
    snprintf(failure.message, sizeof failure.message, "the answer is not JSON");
  }
  failure.cause = CAUSE_SERVICE;
  report_failure(options, summary, &failure);
  cJSON_Delete(answer);
  return NULL;
}

/* ---- 1. Sign in ------------------------------------------------------------------------------- */

int connector_sign_in(const struct connector_options *options, struct connector_summary *summary) {
  if (ORVAGoogleCloudDecideHeader() != 0) {
    fail_local(options, summary, "sign-in", "no registered account (the account record cannot be read)");
    return -1;
  }
  tell(options, "account: %s", gbOauth ? "OAuth (refresh token)" : "password login");
  if (renew_access(options, summary, 1, "sign-in") != 0) return -1;
  tell(options, "%s", gbOauth ? "access token renewed" : "signed in");
  return 0;
}

/* ---- 2. List the printers, 3. keep the eligible ones ------------------------------------------ */

/* The account's printers the device enables, as an array of the service's printer objects
 * (the caller frees it), or NULL when the list could not be had. */
static cJSON *eligible_printers(const struct connector_options *options, struct connector_summary *summary) {
  ParamPair params[] = {{NULL, NULL}};
  cJSON *answer = call(options, summary, "search", params);
  cJSON *eligible;
  cJSON *printer;
  if (answer == NULL) return NULL;
  eligible = cJSON_CreateArray();
  cJSON_ArrayForEach(printer, cJSON_GetObjectItem(answer, "printers")) {
    const char *id = string_member(printer, "id");
    const char *name = string_member(printer, "name");
    int enabled;
    if (id == NULL || name == NULL) continue;
    summary->printers_found++;
    enabled = ORVAIsGCPEnable(name);
    report_printer(options, name, id, enabled);
    if (enabled && eligible != NULL) cJSON_AddItemToArray(eligible, cJSON_Duplicate(printer, 1));
  }
  cJSON_Delete(answer);
  summary->printers_enabled = cJSON_GetArraySize(eligible);
  return eligible;
}

/* ---- 4. Fetch a printer's jobs ---------------------------------------------------------------- */

/* The printer's queued jobs (the service's answer; its "jobs" array), or NULL. */
static cJSON *fetch_jobs(const struct connector_options *options, struct connector_summary *summary,
                         const char *printer_id) {
  char id[CONNECTOR_TEXT_SIZE];
  ParamPair params[] = {{"printerid", id}, {NULL, NULL}};
  if (form_escape(printer_id, id, sizeof id) != 0) {
    fail_local(options, summary, "fetch", "the printer id %s is too long to send", printer_id);
    return NULL;
  }
  return call(options, summary, "fetch", params);
}

/* ---- 5. Download a job ------------------------------------------------------------------------ */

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

/* Why a download did not give a PDF. A refusal lands in the download file as the service's JSON
 * answer; reading it back also removes it, and anything else that landed is removed too. */
static void download_refusal(char *reason, size_t size) {
  cJSON *answer = ORVAGoolgeCloudJsonParser();
  const char *message = string_member(answer, "message");
  snprintf(reason, size, "download refused: %s", message != NULL ? message : "not a PDF");
  cJSON_Delete(answer);
  ORVACurlCleanTmpFile();
}

/* Downloads the job's file into the folder: 0 with its path and size in `job`, else -1 with the
 * reason in `job` and nothing left in the folder. */
static int download_job(const struct connector_options *options, struct connector_summary *summary,
                        const char *file_url, struct job_outcome *job) {
  int result;
  if (!on_service(options, file_url)) {
    snprintf(job->reason, sizeof job->reason, "the job's file is not on the service (%s)", file_url);
    return -1;
  }
  if (renew_access(options, summary, 0, "download") != 0) {
    snprintf(job->reason, sizeof job->reason, "could not renew access before the download");
    return -1;
  }
  /* The download goes over the same kept-alive handle, with the account's headers. */
  result =
      ORVACurlRequstKeepAlive(file_url, gParamGCPHeader, options->download_dir, strncmp(file_url, "https:", 6) == 0);
  if (result != 0) {
    /* What arrived before the failure is no job file. */
    ORVACurlCleanTmpFile();
    if (result == -1) {
      snprintf(job->reason, sizeof job->reason, "the download could not start (the system log says why)");
    } else {
      snprintf(job->reason, sizeof job->reason, "download failed (%d: %s)", result,
               curl_easy_strerror((CURLcode)-result));
    }
    return -1;
  }
  if (ORVACurlGetDownloadFilePath(job->file, (int)sizeof job->file) != 0) {
    job->file[0] = '\0';
    snprintf(job->reason, sizeof job->reason, "the download left no file name");
    return -1;
  }
  if (!is_pdf(job->file, &job->bytes)) {
    job->file[0] = '\0';
    download_refusal(job->reason, sizeof job->reason);
    return -1;
  }
  return 0;
}

/* ---- 6. Print it ------------------------------------------------------------------------------ */

/* Prints the downloaded file through CUPS: 0 once CUPS reports the job completed, else -1 with
 * CUPS' reason. The file goes once CUPS has its own copy (unless it is to be kept), and a file
 * CUPS never got goes too: it was no printed job. */
static int print_job(const struct connector_options *options, const char *printer, struct job_outcome *job) {
  struct cups_print_result printed;
  cups_print(options, printer, job->file, job->title, &printed);
  snprintf(job->destination, sizeof job->destination, "%s", printed.destination);
  job->cups_job = printed.job_id;
  if (!printed.handed_over || !options->keep_files) {
    unlink(job->file);
    job->file[0] = '\0';
  }
  if (printed.completed) return 0;
  snprintf(job->reason, sizeof job->reason, "%s", printed.reason);
  return -1;
}

/* ---- 7. Report how it ended ------------------------------------------------------------------- */

/* Sets the job's status at the service; a reason goes along with ERROR. 0 when it was taken. */
static int report_status(const struct connector_options *options, struct connector_summary *summary, const char *job_id,
                         const char *status, const char *reason) {
  char id[CONNECTOR_TEXT_SIZE];
  char message[CONNECTOR_TEXT_SIZE];
  ParamPair params[] = {{"jobid", id}, {"status", status}, {"message", NULL}, {NULL, NULL}};
  cJSON *answer;
  if (form_escape(job_id, id, sizeof id) != 0) {
    fail_local(options, summary, "control", "the job id %s is too long to send", job_id);
    return -1;
  }
  /* A reason too long to send whole is cut rather than lost. */
  if (reason != NULL) {
    char cut[CONNECTOR_TEXT_SIZE / 3];
    snprintf(cut, sizeof cut, "%s", reason);
    if (form_escape(cut, message, sizeof message) == 0) params[2].value = message;
  }
  answer = call(options, summary, "control", params);
  cJSON_Delete(answer);
  return answer != NULL ? 0 : -1;
}

/* One job, from taking it to reporting how it ended. */
static void handle_job(const struct connector_options *options, struct connector_summary *summary, const char *printer,
                       const cJSON *record) {
  const char *file_url = string_member(record, "fileUrl");
  struct job_outcome job;
  memset(&job, 0, sizeof job);
  job.id = string_member(record, "id");
  job.title = string_member(record, "title") != NULL ? string_member(record, "title") : "";
  job.printer = printer;
  if (job.id == NULL || file_url == NULL) {
    job.state = JOB_SKIPPED;
    snprintf(job.reason, sizeof job.reason, "the service gave no id or no fileUrl");
  } else if (report_status(options, summary, job.id, "IN_PROGRESS", NULL) != 0) {
    job.state = JOB_NOT_TAKEN;
  } else {
    int ok = download_job(options, summary, file_url, &job) == 0;
    if (ok && options->print_with_cups) ok = print_job(options, printer, &job) == 0;
    job.state = ok ? JOB_DONE : JOB_ERROR;
    job.reported = report_status(options, summary, job.id, ok ? "DONE" : "ERROR", ok ? NULL : job.reason) == 0;
  }
  report_job(options, summary, &job);
}

/* ---- The cycle -------------------------------------------------------------------------------- */

static int stopping(const struct connector_options *options) { return options->stop != NULL && *options->stop != 0; }

int connector_cycle(const struct connector_options *options, struct connector_summary *summary) {
  const int failures_before = summary->failures;
  cJSON *printers = eligible_printers(options, summary);
  const cJSON *printer;
  cJSON_ArrayForEach(printer, printers) {
    const char *name = string_member(printer, "name");
    cJSON *answer;
    const cJSON *record;
    if (stopping(options)) break;
    tell(options, "printer %s: fetching jobs", name);
    answer = fetch_jobs(options, summary, string_member(printer, "id"));
    if (answer == NULL) continue;
    if (cJSON_GetArraySize(cJSON_GetObjectItem(answer, "jobs")) == 0) tell(options, "  no queued jobs");
    cJSON_ArrayForEach(record, cJSON_GetObjectItem(answer, "jobs")) {
      if (stopping(options)) break;
      handle_job(options, summary, name, record);
    }
    cJSON_Delete(answer);
  }
  cJSON_Delete(printers);
  return summary->failures == failures_before ? 0 : -1;
}

/* ---- Cleaning up (the options' checks are in options.c) ------------------------------------- */

void connector_release(void) {
  /* A fresh start must not keep this run's handle, login values or response files. */
  ORVAGoogleCloudReset();
  ORVACurlCleanTmpFile();
  ORVACurlFree();
}

int connector_run(const struct connector_options *given, struct connector_summary *summary) {
  char service_url[CONNECTOR_URL_SIZE];
  char download_dir[CONNECTOR_URL_SIZE];
  struct connector_options own;
  memset(summary, 0, sizeof *summary);
  if (connector_prepare(given, &own, service_url, download_dir, sizeof service_url, summary) != 0 ||
      connector_sign_in(&own, summary) != 0) {
    summary->setup_failed = 1;
  } else {
    connector_cycle(&own, summary);
  }
  connector_release();
  if (summary->failures == 0) return CONNECTOR_EXIT_OK;
  return summary->unreachable ? CONNECTOR_EXIT_UNREACHABLE : CONNECTOR_EXIT_FAILURE;
}
