/* Finding another process's files by the shape of our own file's name: the part before our
 * process id, a process id, and the rest with its numbers taken as any number. */
#define _POSIX_C_SOURCE 200809L /* kill and lstat beside strict C99 */
#include "stale_files.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define NAME_SIZE 512

/* `text` with each run of digits as one "#", so ".3.pdf" and ".17.pdf" read the same. */
static void shape(const char *text, char *out, size_t size) {
  size_t used = 0;
  while (*text != '\0' && used + 1 < size) {
    if (isdigit((unsigned char)*text)) {
      out[used++] = '#';
      while (isdigit((unsigned char)*text)) ++text;
    } else {
      out[used++] = *text++;
    }
  }
  out[used] = '\0';
}

static int process_gone(long pid) { return pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH; }

int stale_files_remove(const char *own_path) {
  char dir[NAME_SIZE];
  char own_pid[32];
  char prefix[NAME_SIZE];
  char rest_shape[NAME_SIZE];
  const char *base = strrchr(own_path, '/');
  const char *at;
  DIR *folder;
  const struct dirent *entry;
  int removed = 0;
  if (base == NULL || (size_t)(base - own_path) + 2 > sizeof dir) return 0;
  snprintf(dir, sizeof dir, "%.*s/", (int)(base - own_path), own_path);
  ++base;
  snprintf(own_pid, sizeof own_pid, "%ld", (long)getpid());
  at = strstr(base, own_pid);
  if (at == NULL || at == base) return 0;
  snprintf(prefix, sizeof prefix, "%.*s", (int)(at - base), base);
  shape(at + strlen(own_pid), rest_shape, sizeof rest_shape);
  folder = opendir(dir);
  if (folder == NULL) return 0;
  while ((entry = readdir(folder)) != NULL) {
    char path[2 * NAME_SIZE];
    char rest[NAME_SIZE];
    struct stat st;
    char *end = NULL;
    long pid;
    if (strncmp(entry->d_name, prefix, strlen(prefix)) != 0) continue;
    pid = strtol(entry->d_name + strlen(prefix), &end, 10);
    if (end == entry->d_name + strlen(prefix) || pid == (long)getpid()) continue;
    shape(end, rest, sizeof rest);
    if (strcmp(rest, rest_shape) != 0) continue;
    snprintf(path, sizeof path, "%s%s", dir, entry->d_name);
    /* Only our own plain files: never a link, never another user's file in a shared folder. */
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) continue;
    if (process_gone(pid) && unlink(path) == 0) ++removed;
  }
  closedir(folder);
  return removed;
}
