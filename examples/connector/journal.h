/* The connector's journal: which cloud jobs CUPS has, and which ends the service has not taken
 * yet, kept in a small file that is synced on every change. It is what keeps a job from printing
 * twice when a report fails or the connector stops (or is killed) between CUPS taking a job and
 * the service hearing how it ended, and it counts the tries of a job that keeps failing for a
 * passing reason. */
#ifndef CONNECTOR_JOURNAL_H
#define CONNECTOR_JOURNAL_H

#include "connector.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JOURNAL_FILE_NAME ".cloudprint-connector.journal"
#define JOURNAL_MAX_ENTRIES 256

enum journal_stage {
  JOURNAL_RETRY,  /* tried and handed back after a passing failure: `attempts` so far */
  JOURNAL_HANDED, /* CUPS has the document as `cups_job`: follow it, never print it again */
  JOURNAL_DONE,   /* printed; DONE is still to be taken by the service */
  JOURNAL_ERROR   /* ended; ERROR with `reason` is still to be taken by the service */
};

struct journal_entry {
  char job[CONNECTOR_TEXT_SIZE]; /* the cloud job's id */
  char title[CONNECTOR_TEXT_SIZE];
  char printer[CONNECTOR_TEXT_SIZE];
  char destination[CONNECTOR_TEXT_SIZE];
  enum journal_stage stage;
  int cups_job;
  int attempts;
  long long bytes;
  long long updated; /* seconds since the epoch */
  char reason[CONNECTOR_TEXT_SIZE];
  /* Not stored: when this process may next report the entry's end, and the wait after that. */
  long long next_report_ms;
  long report_backoff_ms;
};

struct journal {
  char path[CONNECTOR_URL_SIZE];
  int count;
  struct journal_entry entries[JOURNAL_MAX_ENTRIES];
};

/* Reads `<dir>/JOURNAL_FILE_NAME` (a missing file is an empty journal). 0, or -1 with the cause
 * in `why` (the file cannot be read or is not a journal). */
int journal_open(struct journal *journal, const char *dir, char *why, size_t size);
/* The entry of a cloud job, or NULL. */
struct journal_entry *journal_find(struct journal *journal, const char *job);
/* The entry of a cloud job, made (stage JOURNAL_RETRY, no attempts) when there is none; NULL when
 * the journal is full. */
struct journal_entry *journal_entry_for(struct journal *journal, const char *job);
void journal_remove(struct journal *journal, const char *job);
/* Writes the journal whole to a new file beside it, syncs it and renames it over the old one.
 * 0, or -1 with the cause in `why`. */
int journal_save(struct journal *journal, char *why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
