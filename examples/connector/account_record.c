/* The account record kept up to date with a rotated refresh token (see account_record.h). */
#define _XOPEN_SOURCE 700 /* getline, mkstemp, realpath, fsync beside strict C99 */
#include "account_record.h"

#include <cloudprint.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define REFRESH_TOKEN_KEY "refresh_token"

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* The stand-in reads one "key = value" a line with the blanks around the value trimmed, so a
 * token that holds a line break or begins or ends with a blank would come back as another one. */
static int fits_one_line(const char *token) {
  const size_t length = strlen(token);
  return length > 0 && strpbrk(token, "\r\n") == NULL && !is_blank(token[0]) && !is_blank(token[length - 1]);
}

static const char *skip_blanks(const char *text) {
  while (*text != '\0' && is_blank(*text)) ++text;
  return text;
}

/* "[name]", blanks around it allowed. */
static int is_section_line(const char *line) {
  const char *start = skip_blanks(line);
  const char *end = start + strlen(start);
  while (end > start && is_blank(end[-1])) --end;
  return end - start >= 2 && start[0] == '[' && end[-1] == ']';
}

/* "refresh_token = ...", blanks around the key allowed; comments are not entries. */
static int is_refresh_token_line(const char *line) {
  const char *key = skip_blanks(line);
  const char *equals = strchr(key, '=');
  const char *end = equals;
  if (equals == NULL || *key == '#' || *key == ';') return 0;
  while (end > key && is_blank(end[-1])) --end;
  return (size_t)(end - key) == strlen(REFRESH_TOKEN_KEY) && strncmp(key, REFRESH_TOKEN_KEY, (size_t)(end - key)) == 0;
}

/* Copies `in` to `out` with the refresh token set. 0, or -1 with errno set. */
static int copy_with_token(FILE *in, FILE *out, const char *token) {
  char *line = NULL;
  size_t capacity = 0;
  ssize_t length;
  int in_first_part = 1; /* before any section: where the account's keys are */
  int written = 0;
  int ends_with_newline = 1;
  while ((length = getline(&line, &capacity, in)) != -1) {
    if (in_first_part && is_section_line(line)) {
      if (!written) fprintf(out, "%s = %s\n", REFRESH_TOKEN_KEY, token);
      written = 1;
      in_first_part = 0;
    }
    if (in_first_part && is_refresh_token_line(line)) {
      /* Every one: the reader takes the last. */
      fprintf(out, "%s = %s\n", REFRESH_TOKEN_KEY, token);
      written = 1;
      continue;
    }
    fwrite(line, 1, (size_t)length, out);
    ends_with_newline = line[length - 1] == '\n';
  }
  free(line);
  if (ferror(in)) return -1;
  if (!written) fprintf(out, "%s%s = %s\n", ends_with_newline ? "" : "\n", REFRESH_TOKEN_KEY, token);
  return ferror(out) ? -1 : 0;
}

/* A rename is kept across a power cut once the folder holding it is synced. */
static void sync_folder_of(const char *file) {
  char *folder = strdup(file);
  char *slash = folder != NULL ? strrchr(folder, '/') : NULL;
  int fd;
  if (slash != NULL) {
    slash[slash == folder ? 1 : 0] = '\0';
    fd = open(folder, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  free(folder);
}

int account_record_store_refresh_token(const char *path, const char *token) {
  char *file = NULL;
  char *temp = NULL;
  FILE *in = NULL;
  FILE *out = NULL;
  struct stat st;
  int fd = -1;
  int result = -1;
  int saved_errno;
  if (!fits_one_line(token)) {
    errno = EINVAL;
    return -1;
  }
  file = realpath(path, NULL);
  if (file == NULL) return -1;
  in = fopen(file, "r");
  if (in == NULL || fstat(fileno(in), &st) != 0) goto done;
  temp = malloc(strlen(file) + sizeof ".XXXXXX");
  if (temp == NULL) goto done;
  sprintf(temp, "%s.XXXXXX", file);
  fd = mkstemp(temp); /* mode 0600 until it has the old file's bits */
  if (fd < 0) {
    free(temp);
    temp = NULL;
    goto done;
  }
  out = fdopen(fd, "w");
  if (out == NULL) goto done;
  fd = -1; /* closed with `out` */
  if (copy_with_token(in, out, token) != 0 || fflush(out) != 0 || fchmod(fileno(out), st.st_mode & 07777) != 0 ||
      fsync(fileno(out)) != 0)
    goto done;
  if (fclose(out) != 0) {
    out = NULL;
    goto done;
  }
  out = NULL;
  if (rename(temp, file) != 0) goto done;
  free(temp);
  temp = NULL;
  sync_folder_of(file);
  result = 0;
done:
  saved_errno = errno;
  if (out != NULL) fclose(out);
  if (fd >= 0) close(fd);
  if (temp != NULL) {
    unlink(temp);
    free(temp);
  }
  if (in != NULL) fclose(in);
  free(file);
  errno = saved_errno;
  return result;
}

const char *account_record_path(void) {
  const char *overridden = getenv("DEVICE_PLATFORM_ACCOUNT_FILE");
  return overridden != NULL && *overridden != '\0' ? overridden : CONNECTOR_ACCOUNT_FILE;
}

int connector_renew_access(const struct connector_options *options, int force, char *why, size_t size) {
  char sent[sizeof gszRefreshToken];
  int result = 0;
  why[0] = '\0';
  memcpy(sent, gszRefreshToken, sizeof sent);
  if (ORVAGoogleCloudRenewAccess(force) != 0) {
    result = -1;
  } else if (gbOauth && strcmp(sent, gszRefreshToken) != 0) {
    /* The endpoint may have revoked the token the record holds: store the new one before a reset
     * or a fresh sign-in reads the record again. */
    if (account_record_store_refresh_token(account_record_path(), gszRefreshToken) != 0) {
      snprintf(why, size, "the service issued a new refresh token, but %.300s could not be updated (%s)",
               account_record_path(), strerror(errno));
      result = -1;
    } else if (!options->brief) {
      connector_say(options, "new refresh token stored in %s", account_record_path());
    }
  }
  memset(sent, 0, sizeof sent);
  return result;
}
