/* What the connector tells, in one place for both of its output forms. Failures go to the
 * failure stream (standard error for the command), everything else to the result stream. Every
 * line of text goes through one printer (emit_line), every object through another (emit_object). */
#define _POSIX_C_SOURCE 200809L /* gmtime_r beside strict C99 */
#include "report.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "library_lines.h"

/* A line of text: room for a URL, a file name and a reason together. */
#define LINE_SIZE (4 * CONNECTOR_URL_SIZE)

/* The caller's stream, or standard output when it set none. It is looked up at each report, so
   nothing here keeps or closes a stream. */
static FILE *result_stream(const struct connector_options *options) {
  return options->out != NULL ? options->out : stdout;
}

/* Without a failure stream of their own, failures join the results. A caller that sets `out` alone
   therefore gets both there, not on standard error. */
static FILE *failure_stream(const struct connector_options *options) {
  return options->err != NULL ? options->err : result_stream(options);
}

/* Tells a setting worth printing: failure reports leave an unknown one out, or write "none" for it
   in the text form. */
static int known(const char *setting) { return setting != NULL && setting[0] != '\0'; }

/* Writes UTC, so time 0 reads "1970-01-01T00:00:00Z". That takes 21 bytes with its terminator; if
   the buffer is smaller, or the time has no calendar form, the plain count of seconds is written
   instead. */
void report_format_time(time_t at, char *out, size_t size) {
  struct tm utc;
  if (gmtime_r(&at, &utc) == NULL || strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    snprintf(out, size, "%lld", (long long)at);
  }
}

static void format_now(char *out, size_t size) { report_format_time(time(NULL), out, size); }

/* The text with its control characters escaped, as the library's log lines escape them: one line
 * on the terminal whatever a title or a message holds, and no escape sequence reaches it. */
static void put_escaped(FILE *to, const char *text) {
  for (; *text != '\0'; ++text) {
    /* Unsigned, because the bytes of a UTF-8 title would be negative in a signed char and fall
       under the 0x20 test below. As it is, bytes from 0x80 up pass unchanged and the title stays
       readable. */
    const unsigned char c = (unsigned char)*text;
    if (c == '\n') {
      fputs("\\n", to);
    } else if (c == '\r') {
      fputs("\\r", to);
    } else if (c < 0x20 || c == 0x7F) {
      /* An escape byte, for example, comes out as the four characters \x1B. */
      fprintf(to, "\\x%02X", c);
    } else {
      fputc(c, to);
    }
  }
}

/* Writes one finished line, with the time in front when the options ask for timed lines. The stamp
   is our own text and skips the escaping. The flush makes the line show at once when the stream is
   a pipe or a file. */
static void write_line(const struct connector_options *options, FILE *to, const char *text) {
  if (options->timed) {
    char now[32];
    format_now(now, sizeof now);
    fprintf(to, "%s ", now);
  }
  put_escaped(to, text);
  fputc('\n', to);
  fflush(to);
}

/* The one printer of a line of text. The library's lines written before it come first. */
static void emit_line(const struct connector_options *options, FILE *to, const char *text) {
  /* The hold and the release enclose the whole write, so both must stay on the same path; a return
     between them would leave the library's lines held. */
  library_lines_hold();
  write_line(options, to, text);
  library_lines_release();
}

/* A line of text built in parts; a part that does not fit is cut. */
struct text {
  char line[LINE_SIZE];
  /* Bytes in `line` before the terminator. It stays below the size of `line`, which append relies
     on for its pointer and its remaining room. */
  size_t used;
};

static void append(struct text *text, const char *format, ...) CONNECTOR_PRINTF(2, 3);
static void append(struct text *text, const char *format, ...) {
  va_list args;
  int written;
  /* When just the terminator's place is left, later parts are dropped, so a cut line never gains a
     fragment from further on. */
  if (text->used + 1 >= sizeof text->line) return;
  va_start(args, format);
  written = vsnprintf(text->line + text->used, sizeof text->line - text->used, format, args);
  va_end(args);
  if (written < 0) return;
  /* vsnprintf returns the length the part wanted, not what it stored. With 10 bytes left, a part
     of 25 stores 9 and the terminator, but `used` grows by 25, so the next line brings it back to
     the terminator's place. */
  text->used += (size_t)written;
  if (text->used >= sizeof text->line) text->used = sizeof text->line - 1;
}

/* A new object whose first member is the time. */
static cJSON *timed_object(void) {
  /* Objects carry the time in a single run too, whatever `timed` says. If memory ran out the
     result is NULL; cJSON's add functions accept that and write_object prints nothing, so callers
     need no check. */
  char now[32];
  cJSON *object = cJSON_CreateObject();
  format_now(now, sizeof now);
  cJSON_AddStringToObject(object, "time", now);
  return object;
}

/* Takes the object over and frees it, printed or not, so callers must not touch it afterwards.
   Unformatted output keeps each object on one line, and cJSON escapes line breaks within strings,
   so a script can parse the stream line by line. */
static void write_object(FILE *to, cJSON *object) {
  char *text = object != NULL ? cJSON_PrintUnformatted(object) : NULL;
  if (text != NULL) {
    fprintf(to, "%s\n", text);
    fflush(to);
  }
  /* The text comes from cJSON's allocator, which is malloc unless hooks are installed. Both this
     and the deletion accept NULL. */
  free(text);
  cJSON_Delete(object);
}

/* The one printer of an object: one line; the object is freed. */
static void emit_object(FILE *to, cJSON *object) {
  library_lines_hold();
  write_object(to, object);
  library_lines_release();
}

/* Goes straight to write_line or write_object, without the hold and release that emit_line and
   emit_object put around them. The caller picks the stream, unlike with the other reports. */
void report_library_line(const struct connector_options *options, FILE *to, const char *text) {
  if (options->json) {
    cJSON *object = timed_object();
    cJSON_AddStringToObject(object, "library", text);
    write_object(to, object);
    return;
  }
  write_line(options, to, text);
}

/* Formats once for both forms; a text longer than the buffer is cut. In JSON it becomes the "note"
   member of an object on the result stream. `args` is used up here, so the caller may do no more
   than va_end it. */
void report_vsay(const struct connector_options *options, const char *format, va_list args) {
  char line[LINE_SIZE];
  vsnprintf(line, sizeof line, format, args);
  if (options->json) {
    cJSON *object = timed_object();
    cJSON_AddStringToObject(object, "note", line);
    emit_object(result_stream(options), object);
    return;
  }
  emit_line(options, result_stream(options), line);
}

void connector_say(const struct connector_options *options, const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_vsay(options, format, args);
  va_end(args);
}

/* Progress is for someone reading along: a brief run drops it, and so does JSON output, where it
   would be noise between the objects. connector_say is the one to use for a text that must appear
   in both. */
void report_progress(const struct connector_options *options, const char *format, ...) {
  va_list args;
  if (options->brief || options->json) return;
  va_start(args, format);
  report_vsay(options, format, args);
  va_end(args);
}

/* ---- Printers ------------------------------------------------------------------------------------ */

/* With --watch a script hears of a printer when it first shows or changes, not every cycle. The
 * printers told last, by id; a watch starts with none told. */
#define TOLD_PRINTERS 64
/* Shared by the whole process, and read and written without a lock. */
static struct {
  char id[CONNECTOR_TEXT_SIZE];
  char name[CONNECTOR_TEXT_SIZE];
  int enabled;
} told[TOLD_PRINTERS];
/* Entries below this count are filled. It grows in printer_changed and goes back to 0 when
   report_watch tells of a started watch. */
static int told_count;

/* Whether the printer is to be told: always in a single run; in a watch when it is new or changed
 * (it is then remembered). */
static int printer_changed(const struct connector_options *options, const char *name, const char *id, int enabled) {
  int i;
  /* `timed` stands for a watch here. A single run neither reads nor fills the table. */
  if (!options->timed) return 1;
  for (i = 0; i < told_count; ++i) {
    if (strcmp(told[i].id, id) != 0) continue;
    if (strcmp(told[i].name, name) == 0 && told[i].enabled == enabled) return 0;
    /* Known but changed: `i` stays on the printer's entry, and the code below overwrites it in
       place. */
    break;
  }
  /* A new printer leaves `i` equal to the old count, so growing the count makes `i` a valid entry.
     With 2 told, `i` is 2, the count becomes 3 and entry 2 is filled. With all 64 taken, the count
     stays and nothing is stored, so a further printer is told again each cycle. */
  if (i == told_count && told_count < TOLD_PRINTERS) ++told_count;
  if (i < told_count) {
    snprintf(told[i].id, sizeof told[i].id, "%s", id);
    snprintf(told[i].name, sizeof told[i].name, "%s", name);
    told[i].enabled = enabled;
  }
  return 1;
}

/* The two forms are thinned out differently. Text names the printer on each call unless the run is
   brief, and does not consult the table of told printers. JSON ignores `brief` and leaves out
   printers that have not changed during a watch. */
void report_printer(const struct connector_options *options, const char *name, const char *id, int enabled) {
  cJSON *object;
  if (!options->json) {
    char line[LINE_SIZE];
    if (options->brief) return;
    snprintf(line, sizeof line, "printer %s (%s): %s", name, id,
             enabled ? "enabled" : "not enabled for cloud printing on this device, skipped");
    emit_line(options, result_stream(options), line);
    return;
  }
  if (!printer_changed(options, name, id, enabled)) return;
  object = timed_object();
  cJSON_AddStringToObject(object, "printer", name);
  cJSON_AddStringToObject(object, "id", id);
  cJSON_AddBoolToObject(object, "enabled", enabled);
  emit_object(result_stream(options), object);
}

/* ---- Failures ------------------------------------------------------------------------------------ */

static const char *cause_name(enum failure_cause cause) {
  /* The switch has no default, so a compiler can warn when a new cause is not handled. CAUSE_LOCAL
     leaves it for the return at the end, which also gives any value outside the enum a name. */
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

/* "! <step>: <cause> (<detail>)", then what was tried: the URL, and for a certificate that did not
 * verify the CA bundle and folder the library verifies with. */
static void print_failure_line(const struct connector_options *options, const struct failure *failure) {
  struct text text = {"", 0};
  /* The number shown depends on the cause: connection and TLS failures give `code`, a service
     error gives the HTTP `status`, and the other two give the message alone. */
  switch (failure->cause) {
    case CAUSE_UNREACHABLE:
      append(&text, "! %s: service unreachable (%d: %s)", failure->step, failure->code, failure->message);
      break;
    case CAUSE_TLS:
      append(&text, "! %s: TLS verification failed (%d: %s)", failure->step, failure->code, failure->message);
      break;
    case CAUSE_CREDENTIALS:
      append(&text, "! %s: credentials refused (%s)", failure->step, failure->message);
      break;
    case CAUSE_SERVICE:
      append(&text, "! %s: service answered an error (HTTP %d: %s)", failure->step, failure->status, failure->message);
      break;
    case CAUSE_LOCAL:
      append(&text, "! %s: local problem: %s", failure->step, failure->message);
      break;
  }
  /* Local failures made by report_local_failurev have an empty URL and so end without this part. */
  if (failure->url[0] != '\0') append(&text, " at %s", failure->url);
  /* The trust settings help just when a certificate did not verify. Without a known bundle the
     folder is not named either, and a known bundle without a folder reads "CA folder none". */
  if (failure->cause == CAUSE_TLS && known(options->ca_bundle)) {
    append(&text, " (CA bundle %s, CA folder %s)", options->ca_bundle,
           known(options->ca_path) ? options->ca_path : "none");
  }
  emit_line(options, failure_stream(options), text.line);
}

/* Counts the failure first, so the summary, and what is decided from it, is the same in both
   output forms. */
void report_failure(const struct connector_options *options, struct connector_summary *summary,
                    const struct failure *failure) {
  cJSON *object;
  summary->failures++;
  /* These two flags are set here and never cleared: one such failure marks the summary for as long
     as the caller keeps it. */
  if (failure->cause == CAUSE_UNREACHABLE) summary->unreachable = 1;
  if (failure->cause == CAUSE_CREDENTIALS) summary->credentials_refused = 1;
  if (!options->json) {
    print_failure_line(options, failure);
    return;
  }
  object = timed_object();
  cJSON_AddStringToObject(object, "failure", failure->step);
  cJSON_AddStringToObject(object, "cause", cause_name(failure->cause));
  /* 0 means there is no code or status, so the member is left out rather than written as 0. */
  if (failure->code != 0) cJSON_AddNumberToObject(object, "code", failure->code);
  if (failure->status != 0) cJSON_AddNumberToObject(object, "status", failure->status);
  cJSON_AddStringToObject(object, "message", failure->message);
  if (failure->url[0] != '\0') cJSON_AddStringToObject(object, "url", failure->url);
  if (failure->cause == CAUSE_TLS && known(options->ca_bundle)) {
    cJSON_AddStringToObject(object, "ca_bundle", options->ca_bundle);
    if (known(options->ca_path)) cJSON_AddStringToObject(object, "ca_path", options->ca_path);
  }
  emit_object(failure_stream(options), object);
}

/* Builds a failure of the connector's own and passes it on to report_failure, which counts and
   prints it. A message too long for its field is cut. */
void report_local_failurev(const struct connector_options *options, struct connector_summary *summary, const char *step,
                           const char *format, va_list args) {
  struct failure failure;
  /* Zeroing leaves the URL empty and the code and status 0, which is how report_failure knows to
     leave them out. */
  memset(&failure, 0, sizeof failure);
  /* The pointer is kept, not the text, so `step` has to last until this call returns. No longer is
     needed, as the failure is on the stack. */
  failure.step = step;
  failure.cause = CAUSE_LOCAL;
  vsnprintf(failure.message, sizeof failure.message, format, args);
  report_failure(options, summary, &failure);
}

void report_local_failure(const struct connector_options *options, struct connector_summary *summary, const char *step,
                          const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_local_failurev(options, summary, step, format, args);
  va_end(args);
}

/* ---- Jobs ---------------------------------------------------------------------------------------- */

static const char *state_name(enum job_state state) {
  /* These words are what scripts read in the "status" member of a finished job. JOB_SKIPPED is the
     one that falls through to the final return. */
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

/* Every job line starts the same way, whatever it goes on to say: job <id> "<title>": */
static void start_job_line(struct text *text, const struct job_outcome *job) {
  /* A job may come without an id; the text line says so, while report_job's JSON object leaves the
     "job" member out. */
  append(text, "job %s \"%s\": ", job->id != NULL ? job->id : "(no id)", job->title);
}

static void print_job_line(const struct connector_options *options, const struct job_outcome *job) {
  struct text text = {"", 0};
  start_job_line(&text, job);
  switch (job->state) {
    case JOB_DONE:
      /* A CUPS job number other than 0 means the document was printed, and the kept file is an
         extra. With 0 the file is the result itself, so it is named without a check. */
      if (job->cups_job != 0) {
        append(&text, "DONE, %lld bytes printed on %s as CUPS job %d", job->bytes, job->destination, job->cups_job);
        if (job->file[0] != '\0') append(&text, ", kept in %s", job->file);
      } else {
        append(&text, "DONE, %lld bytes in %s", job->bytes, job->file);
      }
      break;
    case JOB_ERROR:
      append(&text, "ERROR, %s", job->reason);
      break;
    case JOB_NOT_TAKEN:
      append(&text, "not taken, left with the service");
      break;
    case JOB_SKIPPED:
      append(&text, "skipped, %s", job->reason);
      break;
  }
  if (job->applied[0] != '\0') append(&text, ", with %s", job->applied);
  if (job->left_out[0] != '\0') append(&text, ", left out: %s", job->left_out);
  /* Only done and error carry this remark. A job skipped or not taken says nothing about whether a
     status reached the service. */
  if ((job->state == JOB_DONE || job->state == JOB_ERROR) && !job->reported) {
    append(&text, " (the service did not take this status)");
  }
  /* A job's line goes to the result stream even when it tells of an error; the failure stream is
     for report_failure. */
  emit_line(options, result_stream(options), text.line);
}

void report_job(const struct connector_options *options, struct connector_summary *summary,
                const struct job_outcome *job) {
  cJSON *object;
  /* A job counts as done when it succeeded and the service took the status. One that printed but
     could not be reported counts as failed, and its bytes are left out of the total. Skipped and
     not taken jobs land in the same branch and raise the overall failures as well. */
  if (job->state == JOB_DONE && job->reported) {
    summary->jobs_done++;
    summary->bytes += job->bytes;
  } else {
    summary->jobs_failed++;
    summary->failures++;
  }
  if (!options->json) {
    print_job_line(options, job);
    return;
  }
  object = timed_object();
  if (job->id != NULL) cJSON_AddStringToObject(object, "job", job->id);
  cJSON_AddStringToObject(object, "title", job->title);
  cJSON_AddStringToObject(object, "printer", job->printer);
  cJSON_AddStringToObject(object, "status", state_name(job->state));
  cJSON_AddBoolToObject(object, "reported", job->reported);
  if (job->reason[0] != '\0') cJSON_AddStringToObject(object, "reason", job->reason);
  /* cJSON keeps numbers as doubles, which hold whole byte counts exactly up to 2^53. Other states
     have no "bytes" member at all. */
  if (job->state == JOB_DONE) cJSON_AddNumberToObject(object, "bytes", (double)job->bytes);
  if (job->file[0] != '\0') cJSON_AddStringToObject(object, "file", job->file);
  if (job->destination[0] != '\0') cJSON_AddStringToObject(object, "destination", job->destination);
  if (job->cups_job != 0) cJSON_AddNumberToObject(object, "cups_job", job->cups_job);
  if (job->applied[0] != '\0') cJSON_AddStringToObject(object, "options", job->applied);
  if (job->left_out[0] != '\0') cJSON_AddStringToObject(object, "left_out", job->left_out);
  emit_object(result_stream(options), object);
}

/* For a job that is not settled yet, so it raises jobs_later and leaves the done, failed and
   failures counts alone. `limit` picks between two cases: above 0 the job waits with the service
   for another attempt, otherwise CUPS has it and it will be followed again, and `attempt` is not
   used. */
void report_job_later(const struct connector_options *options, struct connector_summary *summary,
                      const struct job_outcome *job, int attempt, int limit) {
  cJSON *object;
  summary->jobs_later++;
  if (!options->json) {
    struct text text = {"", 0};
    start_job_line(&text, job);
    if (limit > 0) {
      append(&text, "left with the service to be tried again (attempt %d of %d), %s", attempt, limit, job->reason);
    } else {
      append(&text, "left with CUPS as job %d, followed again later, %s", job->cups_job, job->reason);
    }
    emit_line(options, result_stream(options), text.line);
    return;
  }
  object = timed_object();
  cJSON_AddStringToObject(object, "job", job->id);
  cJSON_AddStringToObject(object, "title", job->title);
  cJSON_AddStringToObject(object, "printer", job->printer);
  /* The same test on `limit` decides the status and whether the attempt members appear, so a
     script sees "attempt" and "attempts" with LATER and never with WITH_CUPS. */
  cJSON_AddStringToObject(object, "status", limit > 0 ? "LATER" : "WITH_CUPS");
  cJSON_AddStringToObject(object, "reason", job->reason);
  if (limit > 0) cJSON_AddNumberToObject(object, "attempt", attempt);
  if (limit > 0) cJSON_AddNumberToObject(object, "attempts", limit);
  if (job->cups_job != 0) cJSON_AddNumberToObject(object, "cups_job", job->cups_job);
  emit_object(result_stream(options), object);
}

/* ---- A watch and the summaries ------------------------------------------------------------------- */

static const char *watch_state_name(enum watch_state state) {
  /* WATCH_STOPPED is the state that leaves the switch for the return at the end. The names go into
     the JSON "watch" member; the text form shows just the caller's message. */
  switch (state) {
    case WATCH_STARTED:
      return "started";
    case WATCH_SIGNED_IN:
      return "signed in";
    case WATCH_UNREACHABLE:
      return "service unreachable";
    case WATCH_REACHABLE:
      return "service reachable";
    case WATCH_CREDENTIALS_REFUSED:
      return "credentials refused";
    case WATCH_BACKING_OFF:
      return "backing off";
    case WATCH_STOPPED:
      break;
  }
  return "stopped";
}

void report_watch(const struct connector_options *options, enum watch_state state, const char *format, ...) {
  char line[LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  /* Forgets the printers told by an earlier watch in this process, so the new one names them all
     afresh. It happens in both forms and has to come before the first report_printer of the watch. */
  if (state == WATCH_STARTED) told_count = 0;
  if (options->json) {
    cJSON *object = timed_object();
    cJSON_AddStringToObject(object, "watch", watch_state_name(state));
    cJSON_AddStringToObject(object, "message", line);
    emit_object(result_stream(options), object);
    return;
  }
  emit_line(options, result_stream(options), line);
}

/* The text line is the shorter of the two: jobs left for later and the overall count of failures
   appear in the JSON object alone. */
void report_run_summary(const struct connector_options *options, const struct connector_summary *summary) {
  cJSON *object;
  if (!options->json) {
    char line[LINE_SIZE];
    snprintf(
        line, sizeof line, "summary: %d printer(s) found, %d enabled; %d job(s) done, %d failed; %lld bytes; %s %s",
        summary->printers_found, summary->printers_enabled, summary->jobs_done, summary->jobs_failed, summary->bytes,
        options->print_with_cups ? "printed through CUPS, downloads in" : "PDFs in", options->download_dir);
    /* Sets the summary apart with an empty line. Written directly, it carries no time even when
       the lines are timed. */
    fputc('\n', result_stream(options));
    emit_line(options, result_stream(options), line);
    return;
  }
  object = timed_object();
  cJSON_AddStringToObject(object, "summary", "run");
  cJSON_AddNumberToObject(object, "printers_found", summary->printers_found);
  cJSON_AddNumberToObject(object, "printers_enabled", summary->printers_enabled);
  cJSON_AddNumberToObject(object, "jobs_done", summary->jobs_done);
  cJSON_AddNumberToObject(object, "jobs_failed", summary->jobs_failed);
  cJSON_AddNumberToObject(object, "jobs_later", summary->jobs_later);
  cJSON_AddNumberToObject(object, "bytes", (double)summary->bytes);
  cJSON_AddNumberToObject(object, "failures", summary->failures);
  emit_object(result_stream(options), object);
}

/* Sums up all the cycles of a watch. The signal that ended it is told in the JSON form alone. */
void report_watch_summary(const struct connector_options *options, const struct watch_summary *summary) {
  cJSON *object;
  if (!options->json) {
    char line[LINE_SIZE];
    snprintf(line, sizeof line,
             "%d cycle(s): %d job(s) done, %d failed, %d left to be tried again; %d failure(s) in all", summary->cycles,
             summary->jobs_done, summary->jobs_failed, summary->jobs_later, summary->failures);
    emit_line(options, result_stream(options), line);
    return;
  }
  object = timed_object();
  cJSON_AddStringToObject(object, "summary", "watch");
  cJSON_AddNumberToObject(object, "cycles", summary->cycles);
  cJSON_AddNumberToObject(object, "jobs_done", summary->jobs_done);
  cJSON_AddNumberToObject(object, "jobs_failed", summary->jobs_failed);
  cJSON_AddNumberToObject(object, "jobs_later", summary->jobs_later);
  cJSON_AddNumberToObject(object, "failures", summary->failures);
  /* 0 means that no signal ended the watch, and the member is left out. Any other value that is
     not SIGINT is written as SIGTERM, so handling a further stop signal needs a name for it here. */
  if (summary->stop_signal != 0) {
    cJSON_AddStringToObject(object, "stopped_on", summary->stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  }
  emit_object(result_stream(options), object);
}
