// Response files live under names anyone can predict, in folders others can write to. These are
// the only ways the library opens them: nothing planted at a name is ever written or read.
#ifndef CLOUDPRINT_UTIL_RESPONSE_FILE_H
#define CLOUDPRINT_UTIL_RESPONSE_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "util/libc_handles.h"

namespace cloudprint {

// Who may read a file the library creates: its owner only (header and body files), or whoever
// the process's file-creation mask lets (download files, which are the connector's to hand on).
enum class FileAccess : mode_t { kOwnerOnly = 0600, kByUmask = 0666 };

// Opens `path` empty, for reading and writing, as fopen(path, "w+") would, creating it when
// missing. What already stands at the name is used only when it is a regular file of this
// process's user with no other name; anything else (a symbolic link, a second hard link, a FIFO,
// a directory, a file of a user other than `owner`, the process's effective user) is refused and
// left as it was. Returns null with errno set (ELOOP, EMLINK, EISDIR, EPERM, or the system's own)
// on refusal or failure.
// `likelyAbsent` says which way round to try: a body file is removed when it is read and a download
// file has a new name, so for them creating comes first; the header file is usually still there.
// Either way the result is the same.
Owned<FILE> OpenResponseFileForWriting(const char* path, FileAccess access, uid_t owner,
                                       bool likelyAbsent = false) noexcept;

// Reads a response file line by line with one growing buffer, after the same refusals.
class ResponseFileReader {
 public:
  enum class Step { kLine, kEnd, kFailed };

  ResponseFileReader() = default;
  ~ResponseFileReader();
  ResponseFileReader(const ResponseFileReader&) = delete;
  ResponseFileReader& operator=(const ResponseFileReader&) = delete;

  // false, with errno set, when the file cannot be opened or is refused.
  bool Open(const char* path) noexcept;

  // The next line, its "\n" included when the file has one, NUL-terminated in place: kLine, or
  // kEnd at the end of the file, or kFailed when a read or the buffer's growth failed.
  Step NextLine() noexcept;
  // The next run of whole lines that, appended as one C string, gives what appending them line by
  // line would: everything up to the last "\n" read so far, or up to the end of the first line
  // that holds a NUL (such a line ends at its NUL, and the lines after it must start afresh). The
  // same steps as NextLine; line() and length() then describe the run.
  Step NextLines() noexcept;
  char* line() const noexcept { return line_; }
  size_t length() const noexcept { return length_; }

  // Cuts the current line's terminator: a final "\n" and a "\r" just before it.
  void CutLineEnd() noexcept;

 private:
  bool Fill() noexcept;
  void StartStep() noexcept;
  Step Emit(size_t stop) noexcept;

  int fd_ = -1;
  MallocString buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;         // where the unread bytes begin
  size_t end_ = 0;           // where they end
  size_t unreadInFile_ = 0;  // what the file held at open and is not read yet
  bool eof_ = false;
  char* line_ = nullptr;
  size_t length_ = 0;
  char saved_ = '\0';  // the byte after the current line, which its NUL covers
};

}  // namespace cloudprint

#endif
