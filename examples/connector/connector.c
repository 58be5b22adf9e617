/* An example connector: one full cycle of a device's cloud print connector, in C.
 *
 * The file reads as the cycle runs: sign in, list the account's printers, keep the ones the device
 * enables, fetch each one's jobs, download each job, print it, report how it ended.
 *
 * The library leaves every answer in files; the connector reads each one back once, as a cJSON
 * tree, right after its call. Parameter values go on the wire as given, so the connector escapes
 * its own values before it puts them into a parameter table. Where the library's result does not
 * say why something failed, failure_cause.c works it out; report.c tells it. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime beside strict C99 */
#include "connector.h"

#include <cjson/cJSON.h>
#include <cloudprint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "account_record.h"
#include "cups_print.h"
#include "failure_cause.h"
#include "journal.h"
#include "report.h"
#include "share.h"
#include "stale_files.h"

char connector_leftover[CONNECTOR_TEXT_SIZE];

/* The journal of this process's jobs: big, so not on the stack. */
static struct journal journal;

/* ---- Access ----------------------------------------------------------------------------------- */

/* Every renewal goes through here: an OAuth token that is due (or any, when forced) is renewed
 * first; a password account keeps its login unless forced. Whatever must follow a renewal (a
 * rotated refresh token written back to the account record, say) belongs right after it. */
static int renew_access(const struct connector_options *options, struct connector_summary *summary, int force,
                        const char *step) {
  char why[CONNECTOR_TEXT_SIZE];
  struct failure failure;
  if (connector_renew_access(options, force, why, sizeof why) == 0) return 0;
  if (why[0] != '\0') {
    /* Renewed, but not stored: the service answered well, the fault is here. */
    report_local_failure(options, summary, step, "%s", why);
    ORVACurlCleanTmpFile();
    return -1;
  }
  memset(&failure, 0, sizeof failure);
  failure.step = step;
  failure_explain_access(options, &failure);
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
 * counted, with its cause, unless its status is `quiet_status`). The status of a refusal goes to
 * `status` when it is not NULL. */
static cJSON *call_with_status(const struct connector_options *options, struct connector_summary *summary,
                               const char *method, const ParamPair *params, int quiet_status, int *status) {
  char url[CONNECTOR_URL_SIZE];
  struct failure failure;
  cJSON *answer;
  int result;
  int attempt;
  if (status != NULL) *status = 0;
  if (renew_access(options, summary, 0, method) != 0) return NULL;
  snprintf(url, sizeof url, "%s%s", options->service_url, method);
  /* A token the service stopped honouring before its time (expired or revoked there) is refused
   * with 401 or 403: access is renewed once, and the call made again with the new token. */
  for (attempt = 0;; ++attempt) {
    memset(&failure, 0, sizeof failure);
    failure.step = method;
    snprintf(failure.url, sizeof failure.url, "%s", url);
    result = ORVAGoogleCloudRequest(url, params, gParamGCPHeader);
    if (result != 0) {
      failure_from_transfer(&failure, result);
      report_failure(options, summary, &failure);
      return NULL;
    }
    failure.status = failure_answered_status(failure.message, sizeof failure.message);
    answer = ORVAGoolgeCloudJsonParser();
    if (cJSON_IsTrue(cJSON_GetObjectItem(answer, "success"))) return answer;
    if ((failure.status != 403 && failure.status != 401) || attempt > 0) break;
    report_progress(options, "%s: access refused (%s), renewing it", method,
                    string_member(answer, "message") != NULL ? string_member(answer, "message") : "HTTP 403");
    cJSON_Delete(answer);
    if (renew_access(options, summary, 1, method) != 0) return NULL;
  }
  if (status != NULL) *status = failure.status;
  /* The service's own message says more than the status line's phrase. */
  if (string_member(answer, "message") != NULL) {
    snprintf(failure.message, sizeof failure.message, "%s", string_member(answer, "message"));
  } else if (answer == NULL) {
    snprintf(failure.message, sizeof failure.message, "the answer is not JSON");
  }
  /* Refused again with fresh access: signing in afresh is what may cure it. */
  failure.cause = failure.status == 401 || failure.status == 403 ? CAUSE_CREDENTIALS : CAUSE_SERVICE;
  if (failure.status != quiet_status || quiet_status == 0) report_failure(options, summary, &failure);
  cJSON_Delete(answer);
  return NULL;
}

static cJSON *call(const struct connector_options *options, struct connector_summary *summary, const char *method,
                   const ParamPair *params) {
  return call_with_status(options, summary, method, params, 0, NULL);
}

cJSON *connector_call(const struct connector_options *options, struct connector_summary *summary, const char *method,
                      const ParamPair *params) {
  return call(options, summary, method, params);
}

int connector_form_escape(const char *value, char *out, size_t size) { return form_escape(value, out, size); }

/* ---- 1. Sign in ------------------------------------------------------------------------------- */

/* The response files of this process's calls are named after it: files of the same names that
 * processes now gone left (killed in the middle of a call) are removed, once the first call
 * showed the names. */
static void remove_stale_response_files(void) {
  static int done;
  if (done || gszCurlHeader[0] == '\0') return;
  done = 1;
  stale_files_remove(gszCurlHeader);
  if (gszCurlBody[0] != '\0') stale_files_remove(gszCurlBody);
}

int connector_sign_in(const struct connector_options *options, struct connector_summary *summary) {
  int result;
  if (ORVAGoogleCloudDecideHeader() != 0) {
    report_local_failure(options, summary, "sign-in", "no registered account (the account record cannot be read)");
    return -1;
  }
  report_progress(options, "account: %s", gbOauth ? "OAuth (refresh token)" : "password login");
  result = renew_access(options, summary, 1, "sign-in");
  remove_stale_response_files();
  if (result != 0) return -1;
  report_progress(options, "%s", gbOauth ? "access token renewed" : "signed in");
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
    enabled = share_destination(id) != NULL || ORVAIsGCPEnable(name);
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
    report_local_failure(options, summary, "fetch", "the printer id %s is too long to send", printer_id);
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

/* How a job's attempt ended, short of being printed. */
enum attempt_end {
  ATTEMPT_OK,       /* the step did its part */
  ATTEMPT_PASSING,  /* failed for a reason that may pass: the job is to be tried again */
  ATTEMPT_LASTING,  /* failed for good: the job ends ERROR */
  ATTEMPT_UNSETTLED /* CUPS has the job and its end is not known yet: follow it later */
};

/* Downloads the job's file into the folder: ATTEMPT_OK with its path and size in `job`, else how
 * the attempt ended with the reason in `job` and nothing left in the folder. */
static enum attempt_end download_job(const struct connector_options *options, struct connector_summary *summary,
                                     const char *file_url, struct job_outcome *job) {
  int result;
  int attempt;
  if (!on_service(options, file_url)) {
    snprintf(job->reason, sizeof job->reason, "the job's file is not on the service (%s)", file_url);
    return ATTEMPT_LASTING;
  }
  /* Access that the service stopped honouring is renewed once and the download made again, as
   * every other call does. */
  for (attempt = 0;; ++attempt) {
    char phrase[CONNECTOR_TEXT_SIZE];
    int status;
    if (renew_access(options, summary, attempt > 0, "download") != 0) {
      snprintf(job->reason, sizeof job->reason, "could not renew access before the download");
      return ATTEMPT_PASSING;
    }
    /* The download goes over the same kept-alive handle, with the account's headers. */
    result =
        ORVACurlRequstKeepAlive(file_url, gParamGCPHeader, options->download_dir, strncmp(file_url, "https:", 6) == 0);
    if (result != 0) {
      /* Why, before the files go: what is in their place may be the answer. */
      failure_of_download(result, job->reason, sizeof job->reason);
      if (failure_unreachable_code(result)) summary->unreachable = 1;
      /* What arrived before the failure is no job file. */
      ORVACurlCleanTmpFile();
      return ATTEMPT_PASSING;
    }
    status = failure_answered_status(phrase, sizeof phrase);
    if (status == 200 || status == 0) break;
    ORVACurlCleanTmpFile();
    snprintf(job->reason, sizeof job->reason, "download answered %d %.300s", status, phrase);
    if ((status == 401 || status == 403) && attempt == 0) {
      report_progress(options, "download: access refused (%d %s), renewing it", status, phrase);
      continue;
    }
    if (status == 401 || status == 403) {
      summary->credentials_refused = 1;
      return ATTEMPT_PASSING;
    }
    return failure_passing_status(status) ? ATTEMPT_PASSING : ATTEMPT_LASTING;
  }
  if (ORVACurlGetDownloadFilePath(job->file, (int)sizeof job->file) != 0) {
    job->file[0] = '\0';
    ORVACurlCleanTmpFile();
    snprintf(job->reason, sizeof job->reason, "the download left no file name");
    return ATTEMPT_PASSING;
  }
  if (!is_pdf(job->file, &job->bytes)) {
    job->file[0] = '\0';
    download_refusal(job->reason, sizeof job->reason);
    return ATTEMPT_LASTING;
  }
  return ATTEMPT_OK;
}

/* ---- 6. Print it ------------------------------------------------------------------------------ */

static int save_journal(const struct connector_options *options, struct connector_summary *summary) {
  char why[CONNECTOR_TEXT_SIZE];
  if (journal_save(&journal, why, sizeof why) == 0) return 0;
  report_local_failure(options, summary, "journal", "%s", why);
  return -1;
}

static enum attempt_end from_cups(const struct cups_print_result *printed, struct job_outcome *job) {
  snprintf(job->destination, sizeof job->destination, "%s", printed->destination);
  job->cups_job = printed->job_id;
  snprintf(job->reason, sizeof job->reason, "%s", printed->reason);
  switch (printed->outcome) {
    case CUPS_COMPLETED:
      job->reason[0] = '\0';
      return ATTEMPT_OK;
    case CUPS_PASSING:
      return ATTEMPT_PASSING;
    case CUPS_LASTING:
      return ATTEMPT_LASTING;
    case CUPS_UNSETTLED:
      break;
  }
  return ATTEMPT_UNSETTLED;
}

/* Prints the downloaded file through CUPS and follows the CUPS job. Once CUPS has taken the job
 * the journal says so (synced) before anything else happens, so that no later run prints it
 * again. The file goes once CUPS has its own copy (unless it is to be kept), and a file CUPS never
 * got goes too: it was no printed job. */
static enum attempt_end print_job(const struct connector_options *options, struct connector_summary *summary,
                                  const char *printer, const char *shared_destination, const cJSON *ticket,
                                  struct job_outcome *job) {
  struct cups_print_result printed;
  struct journal_entry *entry = journal_entry_for(&journal, job->id);
  if (entry == NULL || save_journal(options, summary) != 0) {
    snprintf(job->reason, sizeof job->reason, "the journal cannot record the job, so it is not printed");
    unlink(job->file);
    job->file[0] = '\0';
    return ATTEMPT_PASSING;
  }
  cups_submit(options, printer, shared_destination, job->file, job->title, ticket, &printed);
  /* What the ticket asked for and what the destination could not do go on the job's line. */
  snprintf(job->applied, sizeof job->applied, "%s", printed.applied);
  snprintf(job->left_out, sizeof job->left_out, "%s", printed.left_out);
  if (printed.handed_over) {
    entry->stage = JOURNAL_HANDED;
    entry->cups_job = printed.job_id;
    entry->bytes = job->bytes;
    entry->updated = (long long)time(NULL);
    snprintf(entry->title, sizeof entry->title, "%s", job->title);
    snprintf(entry->printer, sizeof entry->printer, "%s", printer);
    snprintf(entry->destination, sizeof entry->destination, "%s", printed.destination);
    save_journal(options, summary);
    snprintf(connector_leftover, sizeof connector_leftover,
             "job %.100s stays IN_PROGRESS at the service; CUPS job %d on %.100s is in the journal and is followed "
             "on the next start",
             job->id, printed.job_id, printed.destination);
    {
      char destination[CONNECTOR_TEXT_SIZE];
      snprintf(destination, sizeof destination, "%s", printed.destination);
      cups_follow(options, printed.job_id, destination, &printed);
    }
  }
  if (!printed.handed_over || !options->keep_files) {
    unlink(job->file);
    job->file[0] = '\0';
  }
  return from_cups(&printed, job);
}

/* ---- 7. Report how it ended ------------------------------------------------------------------- */

/* Sets the job's status at the service; a reason goes along. 0 when it was taken: an answer that
 * the job already ended says the service has an end for it, which is all a report is for. */
static int report_status(const struct connector_options *options, struct connector_summary *summary, const char *job_id,
                         const char *status, const char *reason) {
  char id[CONNECTOR_TEXT_SIZE];
  char message[CONNECTOR_TEXT_SIZE];
  ParamPair params[] = {{"jobid", id}, {"status", status}, {"message", NULL}, {NULL, NULL}};
  const int ending = strcmp(status, "DONE") == 0 || strcmp(status, "ERROR") == 0;
  int refused = 0;
  cJSON *answer;
  /* Once the service is out of reach, a report would only fail too: the journal keeps an end for
   * later, and a job left IN_PROGRESS is handed out again all the same. */
  if (summary->unreachable) return -1;
  if (form_escape(job_id, id, sizeof id) != 0) {
    report_local_failure(options, summary, "control", "the job id %s is too long to send", job_id);
    return -1;
  }
  /* A reason too long to send whole is cut rather than lost. */
  if (reason != NULL) {
    char cut[CONNECTOR_TEXT_SIZE / 3];
    snprintf(cut, sizeof cut, "%s", reason);
    if (form_escape(cut, message, sizeof message) == 0) params[2].value = message;
  }
  answer = call_with_status(options, summary, "control", params, ending ? 409 : 0, &refused);
  cJSON_Delete(answer);
  return answer != NULL || (ending && refused == 409) ? 0 : -1;
}

static long long wall_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

#define REPORT_BACKOFF_FIRST_MS 5000L
#define REPORT_BACKOFF_MAX_MS 300000L

/* Reports the end the journal holds for a job; once the service took it the entry goes. A report
 * the service did not take is sent again on a later cycle (or run), each wait twice the last. */
static int report_end(const struct connector_options *options, struct connector_summary *summary,
                      struct journal_entry *entry) {
  const int done = entry->stage == JOURNAL_DONE;
  /* A printed job's message says what it was printed without, if anything. */
  const char *message = done && entry->reason[0] == '\0' ? NULL : entry->reason;
  if (report_status(options, summary, entry->job, done ? "DONE" : "ERROR", message) == 0) {
    journal_remove(&journal, entry->job);
    save_journal(options, summary);
    return 1;
  }
  entry->report_backoff_ms = entry->report_backoff_ms == 0 ? REPORT_BACKOFF_FIRST_MS : entry->report_backoff_ms * 2;
  if (entry->report_backoff_ms > REPORT_BACKOFF_MAX_MS) entry->report_backoff_ms = REPORT_BACKOFF_MAX_MS;
  entry->next_report_ms = wall_ms() + entry->report_backoff_ms;
  return 0;
}

/* The job line of a journal entry. */
static void outcome_of_entry(const struct journal_entry *entry, struct job_outcome *job) {
  memset(job, 0, sizeof *job);
  job->id = entry->job;
  job->title = entry->title;
  job->printer = entry->printer;
  job->bytes = entry->bytes;
  job->cups_job = entry->cups_job;
  snprintf(job->destination, sizeof job->destination, "%s", entry->destination);
  snprintf(job->reason, sizeof job->reason, "%s", entry->reason);
}

/* Where an attempt ended: the journal holds what must survive a stop, the service hears it (an
 * end, or the job handed back to be fetched again), and the job's line is told. */
static void conclude(const struct connector_options *options, struct connector_summary *summary,
                     struct journal_entry *entry, enum attempt_end end, struct job_outcome *job) {
  if (entry == NULL) entry = journal_entry_for(&journal, job->id);
  if (entry != NULL) {
    snprintf(entry->title, sizeof entry->title, "%s", job->title);
    snprintf(entry->printer, sizeof entry->printer, "%s", job->printer);
    entry->updated = (long long)time(NULL);
  }
  if (end == ATTEMPT_PASSING) {
    const int attempts = (entry != NULL ? entry->attempts : 0) + 1;
    if (attempts < CONNECTOR_MAX_ATTEMPTS) {
      if (entry != NULL) {
        entry->stage = JOURNAL_RETRY;
        entry->attempts = attempts;
        entry->cups_job = 0;
        save_journal(options, summary);
      }
      /* Handed back, the job is fetched again; if the service does not take that, the job stays
       * IN_PROGRESS, which it hands out again all the same. */
      job->reported = report_status(options, summary, job->id, "QUEUED", job->reason) == 0;
      report_job_later(options, summary, job, attempts, CONNECTOR_MAX_ATTEMPTS);
      return;
    }
    end = ATTEMPT_LASTING;
    {
      char reason[CONNECTOR_TEXT_SIZE];
      snprintf(reason, sizeof reason, "%.440s (tried %d times)", job->reason, attempts);
      snprintf(job->reason, sizeof job->reason, "%s", reason);
    }
  }
  if (end == ATTEMPT_UNSETTLED) {
    /* CUPS may still print it: the journal keeps following it, and the service waits. */
    report_job_later(options, summary, job, 0, 0);
    return;
  }
  job->state = end == ATTEMPT_OK ? JOB_DONE : JOB_ERROR;
  if (entry == NULL) {
    job->reported = report_status(options, summary, job->id, end == ATTEMPT_OK ? "DONE" : "ERROR",
                                  end == ATTEMPT_OK ? NULL : job->reason) == 0;
  } else {
    entry->stage = end == ATTEMPT_OK ? JOURNAL_DONE : JOURNAL_ERROR;
    entry->bytes = job->bytes;
    entry->cups_job = job->cups_job;
    snprintf(entry->destination, sizeof entry->destination, "%s", job->destination);
    /* A printed job's only reason is what it was printed without: an earlier attempt's is no more. */
    if (end != ATTEMPT_OK) {
      snprintf(entry->reason, sizeof entry->reason, "%s", job->reason);
    } else if (job->left_out[0] != '\0') {
      snprintf(entry->reason, sizeof entry->reason, "left out: %.480s", job->left_out);
    } else {
      entry->reason[0] = '\0';
    }
    save_journal(options, summary);
    job->reported = report_end(options, summary, entry);
  }
  report_job(options, summary, job);
}

int connector_stopping(const struct connector_options *options) { return options->stop != NULL && *options->stop != 0; }

/* One job, from taking it to reporting how it ended. */
static void handle_job(const struct connector_options *options, struct connector_summary *summary, const char *printer,
                       const char *destination, const cJSON *record) {
  const char *file_url = string_member(record, "fileUrl");
  const struct journal_entry *known;
  struct job_outcome job;
  enum attempt_end end;
  memset(&job, 0, sizeof job);
  job.id = string_member(record, "id");
  job.title = string_member(record, "title") != NULL ? string_member(record, "title") : "";
  job.printer = printer;
  if (job.id == NULL || file_url == NULL) {
    job.state = JOB_SKIPPED;
    snprintf(job.reason, sizeof job.reason, "the service gave no id or no fileUrl");
    report_job(options, summary, &job);
    return;
  }
  /* A job CUPS has, or whose end waits to be reported, was dealt with from the journal before the
   * fetch: it is never printed again. */
  known = journal_find(&journal, job.id);
  if (known != NULL && known->stage != JOURNAL_RETRY) return;
  if (report_status(options, summary, job.id, "IN_PROGRESS", NULL) != 0) {
    job.state = JOB_NOT_TAKEN;
    report_job(options, summary, &job);
    return;
  }
  snprintf(connector_leftover, sizeof connector_leftover,
           "job %.100s stays IN_PROGRESS at the service (it is handed out again)", job.id);
  end = download_job(options, summary, file_url, &job);
  if (end == ATTEMPT_OK && options->print_with_cups && connector_stopping(options)) {
    /* Told to stop before the printer had it: the job goes back to the service untouched. */
    snprintf(job.reason, sizeof job.reason, "the connector stopped before the job was printed");
    unlink(job.file);
    job.file[0] = '\0';
    end = ATTEMPT_PASSING;
  }
  if (end == ATTEMPT_OK && options->print_with_cups) {
    end = print_job(options, summary, printer, destination, cJSON_GetObjectItem(record, "ticket"), &job);
  }
  conclude(options, summary, journal_find(&journal, job.id), end, &job);
  connector_leftover[0] = '\0';
}

/* ---- The journal, before each fetch ----------------------------------------------------------- */

/* Settles what the journal holds from earlier cycles or runs: a job CUPS has is followed there
 * (completed: DONE; ended otherwise: ERROR with CUPS' reason; still held: waited for within the
 * bound), and an end the service did not take yet is reported again when its wait is over. */
static void settle_journal(const struct connector_options *options, struct connector_summary *summary) {
  int i = 0;
  while (i < journal.count && !connector_stopping(options) && !summary->unreachable) {
    struct journal_entry *entry = &journal.entries[i];
    const int count = journal.count;
    /* The job's line reads a copy: the entry itself may go, and another take its place. */
    const struct journal_entry copy = *entry;
    if (entry->stage == JOURNAL_HANDED) {
      struct cups_print_result printed;
      struct job_outcome job;
      outcome_of_entry(&copy, &job);
      cups_follow(options, entry->cups_job, entry->destination, &printed);
      conclude(options, summary, entry, from_cups(&printed, &job), &job);
    } else if ((entry->stage == JOURNAL_DONE || entry->stage == JOURNAL_ERROR) && wall_ms() >= entry->next_report_ms) {
      struct job_outcome job;
      outcome_of_entry(&copy, &job);
      job.state = entry->stage == JOURNAL_DONE ? JOB_DONE : JOB_ERROR;
      if (job.state == JOB_DONE) job.reason[0] = '\0';
      job.reported = report_end(options, summary, entry);
      if (job.reported) report_job(options, summary, &job);
    }
    /* An entry that went took the last one's place. */
    if (journal.count == count) ++i;
  }
}

/* ---- The cycle -------------------------------------------------------------------------------- */

int connector_cycle(const struct connector_options *options, struct connector_summary *summary) {
  const int failures_before = summary->failures;
  cJSON *printers;
  const cJSON *printer;
  settle_journal(options, summary);
  if (summary->unreachable) return -1;
  if (options->share) share_printers(options, summary);
  if (summary->unreachable) return -1;
  printers = eligible_printers(options, summary);
  cJSON_ArrayForEach(printer, printers) {
    const char *name = string_member(printer, "name");
    cJSON *answer;
    const cJSON *record;
    /* Once the service is out of reach, the rest of the cycle would only fail the same way. */
    if (connector_stopping(options) || summary->unreachable) break;
    report_progress(options, "printer %s: fetching jobs", name);
    answer = fetch_jobs(options, summary, string_member(printer, "id"));
    if (answer == NULL) continue;
    if (cJSON_GetArraySize(cJSON_GetObjectItem(answer, "jobs")) == 0) report_progress(options, "  no queued jobs");
    cJSON_ArrayForEach(record, cJSON_GetObjectItem(answer, "jobs")) {
      if (connector_stopping(options) || summary->unreachable) break;
      handle_job(options, summary, name, share_destination(string_member(printer, "id")), record);
    }
    cJSON_Delete(answer);
  }
  cJSON_Delete(printers);
  return summary->failures == failures_before ? 0 : -1;
}

/* ---- Setting up and cleaning up (the options' checks are in options.c) ------------------------ */

int connector_open_journal(const struct connector_options *options, struct connector_summary *summary,
                           const char *dir) {
  char why[CONNECTOR_TEXT_SIZE];
  if (journal_open(&journal, dir, why, sizeof why) == 0) return 0;
  report_local_failure(options, summary, "setup", "%s", why);
  return -1;
}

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
  if (summary->failures == 0) return summary->jobs_later == 0 ? CONNECTOR_EXIT_OK : CONNECTOR_EXIT_LATER;
  return summary->unreachable ? CONNECTOR_EXIT_UNREACHABLE : CONNECTOR_EXIT_FAILURE;
}
