/* What the connector tells, in one place for both of its output forms. Failures go to the
 * failure stream (standard error for the command), everything else to the result stream. */
#include "report.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>

static FILE *result_stream(const struct connector_options *options) {
  return options->out != NULL ? options->out : stdout;
}

static FILE *failure_stream(const struct connector_options *options) {
  return options->err != NULL ? options->err : result_stream(options);
}

/* Writes the object as one line and frees it. */
static void emit_object(FILE *to, cJSON *object) {
  char *text = object != NULL ? cJSON_PrintUnformatted(object) : NULL;
  if (text != NULL) {
    fprintf(to, "%s\n", text);
    fflush(to);
  }
  free(text);
  cJSON_Delete(object);
}

void report_printer(const struct connector_options *options, const char *name, const char *id, int enabled) {
  cJSON *object;
  if (!options->json) {
    if (options->brief) return;
    fprintf(result_stream(options), "printer %s (%s): %s\n", name, id,
            enabled ? "enabled" : "not enabled for cloud printing on this device, skipped");
    fflush(result_stream(options));
    return;
  }
  object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "printer", name);
  cJSON_AddStringToObject(object, "id", id);
  cJSON_AddBoolToObject(object, "enabled", enabled);
  emit_object(result_stream(options), object);
}

static const char *cause_name(enum failure_cause cause) {
  switch (cause) {
    case CAUSE_UNREACHABLE:
      return "unreachable";
    case CAUSE_TLS:
      return "tls";
    case CAUSE_CREDENTIALS:
      return "credentials";
    case CAUSE_SERVICE:
      return "service";
    case CAUSE_LOCAL:
      break;
  }
  return "local";
}

static void print_failure_line(FILE *to, const struct failure *failure) {
  switch (failure->cause) {
    case CAUSE_UNREACHABLE:
      fprintf(to, "! %s: service unreachable (%d: %s)\n", failure->step, failure->code, failure->message);
      break;
    case CAUSE_TLS:
      fprintf(to, "! %s: TLS verification failed (%d: %s)\n", failure->step, failure->code, failure->message);
      break;
    case CAUSE_CREDENTIALS:
      fprintf(to, "! %s: credentials refused (%s)\n", failure->step, failure->message);
      break;
    case CAUSE_SERVICE:
      fprintf(to, "! %s: service answered an error (HTTP %d: %s)\n", failure->step, failure->status, failure->message);
      break;
    case CAUSE_LOCAL:
      fprintf(to, "! %s: local problem: %s\n", failure->step, failure->message);
      break;
  }
  fflush(to);
}

void report_failure(const struct connector_options *options, struct connector_summary *summary,
                    const struct failure *failure) {
  cJSON *object;
  summary->failures++;
  if (failure->cause == CAUSE_UNREACHABLE) summary->unreachable = 1;
  if (failure->cause == CAUSE_CREDENTIALS) summary->credentials_refused = 1;
  if (!options->json) {
    print_failure_line(failure_stream(options), failure);
    return;
  }
  object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "failure", failure->step);
  cJSON_AddStringToObject(object, "cause", cause_name(failure->cause));
  if (failure->code != 0) cJSON_AddNumberToObject(object, "code", failure->code);
  if (failure->status != 0) cJSON_AddNumberToObject(object, "status", failure->status);
  cJSON_AddStringToObject(object, "message", failure->message);
  emit_object(failure_stream(options), object);
}

static const char *state_name(enum job_state state) {
  switch (state) {
    case JOB_DONE:
      return "DONE";
    case JOB_ERROR:
      return "ERROR";
    case JOB_NOT_TAKEN:
      return "NOT_TAKEN";
    case JOB_SKIPPED:
      break;
  }
  return "SKIPPED";
}

static void print_job_line(FILE *to, const struct job_outcome *job) {
  fprintf(to, "job %s \"%s\": ", job->id != NULL ? job->id : "(no id)", job->title);
  switch (job->state) {
    case JOB_DONE:
      if (job->cups_job != 0) {
        fprintf(to, "DONE, %lld bytes printed on %s as CUPS job %d", job->bytes, job->destination, job->cups_job);
        if (job->file[0] != '\0') fprintf(to, ", kept in %s", job->file);
      } else {
        fprintf(to, "DONE, %lld bytes in %s", job->bytes, job->file);
      }
      break;
    case JOB_ERROR:
      fprintf(to, "ERROR, %s", job->reason);
      break;
    case JOB_NOT_TAKEN:
      fputs("not taken, left with the service", to);
      break;
    case JOB_SKIPPED:
      fprintf(to, "skipped, %s", job->reason);
      break;
  }
  if ((job->state == JOB_DONE || job->state == JOB_ERROR) && !job->reported) {
    fputs(" (the service did not take this status)", to);
  }
  fputc('\n', to);
  fflush(to);
}

void report_job(const struct connector_options *options, struct connector_summary *summary,
                const struct job_outcome *job) {
  cJSON *object;
  if (job->state == JOB_DONE && job->reported) {
    summary->jobs_done++;
    summary->bytes += job->bytes;
  } else {
    summary->jobs_failed++;
    summary->failures++;
  }
  if (!options->json) {
    print_job_line(result_stream(options), job);
    return;
  }
  object = cJSON_CreateObject();
  if (job->id != NULL) cJSON_AddStringToObject(object, "job", job->id);
  cJSON_AddStringToObject(object, "title", job->title);
  cJSON_AddStringToObject(object, "printer", job->printer);
  cJSON_AddStringToObject(object, "status", state_name(job->state));
  cJSON_AddBoolToObject(object, "reported", job->reported);
  if (job->reason[0] != '\0') cJSON_AddStringToObject(object, "reason", job->reason);
  if (job->state == JOB_DONE) cJSON_AddNumberToObject(object, "bytes", (double)job->bytes);
  if (job->file[0] != '\0') cJSON_AddStringToObject(object, "file", job->file);
  if (job->destination[0] != '\0') cJSON_AddStringToObject(object, "destination", job->destination);
  if (job->cups_job != 0) cJSON_AddNumberToObject(object, "cups_job", job->cups_job);
  emit_object(result_stream(options), object);
}

void report_job_later(const struct connector_options *options, struct connector_summary *summary,
                      const struct job_outcome *job, int attempt, int limit) {
  cJSON *object;
  summary->jobs_later++;
  if (!options->json) {
    FILE *to = result_stream(options);
    fprintf(to, "job %s \"%s\": ", job->id, job->title);
    if (limit > 0) {
      fprintf(to, "left with the service to be tried again (attempt %d of %d), %s", attempt, limit, job->reason);
    } else {
      fprintf(to, "left with CUPS as job %d, followed again later, %s", job->cups_job, job->reason);
    }
    fputc('\n', to);
    fflush(to);
    return;
  }
  object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "job", job->id);
  cJSON_AddStringToObject(object, "title", job->title);
  cJSON_AddStringToObject(object, "printer", job->printer);
  cJSON_AddStringToObject(object, "status", limit > 0 ? "LATER" : "WITH_CUPS");
  cJSON_AddStringToObject(object, "reason", job->reason);
  if (limit > 0) cJSON_AddNumberToObject(object, "attempt", attempt);
  if (limit > 0) cJSON_AddNumberToObject(object, "attempts", limit);
  if (job->cups_job != 0) cJSON_AddNumberToObject(object, "cups_job", job->cups_job);
  emit_object(result_stream(options), object);
}
