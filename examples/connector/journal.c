/* The journal file: one line per job, its fields separated by tabs, each field with "%", tabs,
 * line ends and other control characters written as %XX so that any id or reason fits a line. */
#define _POSIX_C_SOURCE 200809L /* fsync and fileno beside strict C99 */
#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Keeps the journal as an array in memory and as a text file on disk. Opening parses the file into
   the array; lookups, additions and removals then touch only the array, and nothing reaches the
   disk until journal_save writes all of it again. Lines are split at tabs, which works because the
   text fields are escaped on the way out and restored only after the split. Entries are handed out
   as pointers into the array, so a removal can change what such a pointer shows. */
#define JOURNAL_MAGIC "cloudprint-connector journal 1"
#define JOURNAL_LINE_SIZE 8192
#define JOURNAL_FIELDS 10
/* A job tried and handed back that nobody fetched again for this long is of no interest. */
#define RETRY_ENTRY_LIFETIME_S (7LL * 24 * 3600)

/* Indexed by enum journal_stage when saving and searched when parsing, so the order must match the
   enum. The words are part of the file format. */
static const char *const stage_names[] = {"retry", "handed", "done", "error"};

static void put_field(FILE *file, const char *text) {
  for (; *text != '\0'; ++text) {
    /* Unsigned, so that bytes of 0x80 and up, as in UTF-8 text, are not negative and taken for
       control characters. A tab becomes "%09" and "50%" becomes "50%25". */
    const unsigned char c = (unsigned char)*text;
    if (c < 0x20 || c == 0x7F || c == '%') {
      fprintf(file, "%%%02X", c);
    } else {
      fputc(c, file);
    }
  }
}

/* Undoes put_field on `text` in place. */
static void unescape(char *text) {
  char *out = text;
  for (; *text != '\0'; ++text) {
    unsigned int c;
    if (*text == '%' && sscanf(text + 1, "%2x", &c) == 1) {
      *out++ = (char)c;
      /* Skips the two digits; the loop's own step skips the "%". */
      text += 2;
    } else {
      *out++ = *text;
    }
  }
  *out = '\0';
}

/* Returns -1 for a line with too few fields, an unknown stage or an empty job id. The line is cut
   up in place. */
static int parse_line(char *line, struct journal_entry *entry) {
  char *fields[JOURNAL_FIELDS];
  int count = 0;
  int stage;
  char *cursor = line;
  /* Without this the line end would stay in the last field, the reason. */
  line[strcspn(line, "\r\n")] = '\0';
  while (count < JOURNAL_FIELDS) {
    fields[count++] = cursor;
    /* strchr keeps empty fields, such as a job without a reason, in their place; strtok would
       merge neighbouring tabs. */
    cursor = strchr(cursor, '\t');
    if (cursor == NULL) break;
    *cursor++ = '\0';
  }
  if (count != JOURNAL_FIELDS) return -1;
  memset(entry, 0, sizeof *entry);
  for (stage = 0; stage < 4 && strcmp(fields[1], stage_names[stage]) != 0; ++stage) {
  }
  if (stage == 4) return -1;
  entry->stage = (enum journal_stage)stage;
  entry->cups_job = atoi(fields[2]);
  entry->attempts = atoi(fields[3]);
  entry->bytes = atoll(fields[4]);
  entry->updated = atoll(fields[5]);
  /* Only after the split: a restored tab would otherwise count as a separator. */
  unescape(fields[0]);
  unescape(fields[6]);
  unescape(fields[7]);
  unescape(fields[8]);
  unescape(fields[9]);
  snprintf(entry->job, sizeof entry->job, "%s", fields[0]);
  snprintf(entry->title, sizeof entry->title, "%s", fields[6]);
  snprintf(entry->printer, sizeof entry->printer, "%s", fields[7]);
  snprintf(entry->destination, sizeof entry->destination, "%s", fields[8]);
  snprintf(entry->reason, sizeof entry->reason, "%s", fields[9]);
  return entry->job[0] != '\0' ? 0 : -1;
}

int journal_open(struct journal *journal, const char *dir, char *why, size_t size) {
  static char line[JOURNAL_LINE_SIZE];
  const long long now = (long long)time(NULL);
  FILE *file;
  /* Also makes a missing file a usable empty journal, with its path set for the first save. */
  memset(journal, 0, sizeof *journal);
  snprintf(journal->path, sizeof journal->path, "%s%s%s", dir, dir[0] != '\0' && dir[strlen(dir) - 1] != '/' ? "/" : "",
           JOURNAL_FILE_NAME);
  file = fopen(journal->path, "r");
  if (file == NULL) {
    if (errno == ENOENT) return 0;
    snprintf(why, size, "journal %s: %s", journal->path, strerror(errno));
    return -1;
  }
  if (fgets(line, sizeof line, file) == NULL || strncmp(line, JOURNAL_MAGIC, strlen(JOURNAL_MAGIC)) != 0) {
    fclose(file);
    snprintf(why, size, "journal %s: not a journal of this connector", journal->path);
    return -1;
  }
  while (fgets(line, sizeof line, file) != NULL && journal->count < JOURNAL_MAX_ENTRIES) {
    /* Parsed straight into the next free slot; a skipped line leaves the count alone, so the next
       line overwrites it. */
    struct journal_entry *entry = &journal->entries[journal->count];
    if (parse_line(line, entry) != 0) continue;
    /* Only retries expire. The other stages stay whatever their age, since the service has still
       to hear of them. */
    if (entry->stage == JOURNAL_RETRY && now - entry->updated > RETRY_ENTRY_LIFETIME_S) continue;
    journal->count++;
  }
  fclose(file);
  return 0;
}

struct journal_entry *journal_find(struct journal *journal, const char *job) {
  int i;
  for (i = 0; i < journal->count; ++i) {
    if (strcmp(journal->entries[i].job, job) == 0) return &journal->entries[i];
  }
  return NULL;
}

/* A new entry has `updated` at 0. Saved as a retry like that, it would count as expired at the
   next open, so the caller has to set the time. */
struct journal_entry *journal_entry_for(struct journal *journal, const char *job) {
  struct journal_entry *entry = journal_find(journal, job);
  if (entry != NULL) return entry;
  if (journal->count == JOURNAL_MAX_ENTRIES) return NULL;
  entry = &journal->entries[journal->count++];
  memset(entry, 0, sizeof *entry);
  snprintf(entry->job, sizeof entry->job, "%s", job);
  entry->stage = JOURNAL_RETRY;
  return entry;
}

/* The last entry moves into the gap, so the order changes and a pointer to either entry no longer
   shows what it did. A loop that removes while going forward must look at the same index again. */
void journal_remove(struct journal *journal, const char *job) {
  struct journal_entry *entry = journal_find(journal, job);
  if (entry == NULL) return;
  *entry = journal->entries[journal->count - 1];
  journal->count--;
}

/* The folder of the journal, synced so the rename is on disk too. */
static void sync_folder(const char *path) {
  char dir[CONNECTOR_URL_SIZE];
  char *slash;
  int fd;
  snprintf(dir, sizeof dir, "%s", path);
  slash = strrchr(dir, '/');
  if (slash == NULL) snprintf(dir, sizeof dir, ".");
  /* "/var/x" gives "/var", while "/x" keeps its slash and gives "/". */
  if (slash != NULL) slash[slash == dir ? 1 : 0] = '\0';
  fd = open(dir, O_RDONLY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int journal_save(struct journal *journal, char *why, size_t size) {
  char temporary[CONNECTOR_URL_SIZE + 8];
  FILE *file;
  int i;
  int failed;
  /* In the same folder, so that rename stays within one file system and replaces the old journal
     in one step. */
  snprintf(temporary, sizeof temporary, "%s.new", journal->path);
  file = fopen(temporary, "w");
  if (file == NULL) {
    snprintf(why, size, "journal %s: %s", temporary, strerror(errno));
    return -1;
  }
  fprintf(file, "%s\n", JOURNAL_MAGIC);
  for (i = 0; i < journal->count; ++i) {
    const struct journal_entry *entry = &journal->entries[i];
    put_field(file, entry->job);
    fprintf(file, "\t%s\t%d\t%d\t%lld\t%lld\t", stage_names[entry->stage], entry->cups_job, entry->attempts,
            entry->bytes, entry->updated);
    put_field(file, entry->title);
    fputc('\t', file);
    put_field(file, entry->printer);
    fputc('\t', file);
    put_field(file, entry->destination);
    fputc('\t', file);
    put_field(file, entry->reason);
    fputc('\n', file);
  }
  /* fflush hands the buffered text to the system and fsync puts it on disk. Both come before the
     rename, or a power cut could leave the journal's name on an incomplete file. */
  failed = fflush(file) != 0 || fsync(fileno(file)) != 0;
  if (fclose(file) != 0) failed = 1;
  if (failed || rename(temporary, journal->path) != 0) {
    snprintf(why, size, "journal %s: %s", journal->path, strerror(errno));
    /* The old journal is still in place under its own name. */
    unlink(temporary);
    return -1;
  }
  sync_folder(journal->path);
  return 0;
}
