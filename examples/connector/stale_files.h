/* Response and download files that processes now gone left behind (a connector killed in the
 * middle of a call leaves its header file; one killed during a download, the partial file). */
#ifndef CONNECTOR_STALE_FILES_H
#define CONNECTOR_STALE_FILES_H

#ifdef __cplusplus
extern "C" {
#endif

/* `own_path` is a file name of this process (its id in it, as the library names its files): every
 * file beside it named the same way for another process id, owned by this user, a regular file,
 * whose process no longer runs, is removed. Returns how many were. */
int stale_files_remove(const char *own_path);

#ifdef __cplusplus
}
#endif

#endif
