#include "util/response_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/folder_kind.h"

namespace cloudprint {
namespace {

// O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open; on the regular
// file that passes the check it changes nothing, so it stays set.
constexpr int kOpenExisting = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// Exclusive creation follows no link and takes nothing that stands at the name.
constexpr int kCreateFresh = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// A response file is read into a buffer of its own size, in one read: every byte is copied once
// into the buffer and once into the caller's string, and the string grows once, not once per
// piece. The body ends up in memory whole anyway, so the buffer at most doubles it for the read.
constexpr size_t kSmallestBuffer = 256;

// 0 when what `st` describes is a file the library may use as its own response file (`owner` is
// the process's effective user), else the errno that says why not.
int RefusalOf(const struct stat& st, uid_t owner) noexcept {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || st.st_uid != owner) return EPERM;
  if (st.st_nlink != 1) return EMLINK;
  return 0;
}

// Closes `fd` keeping the errno of the failure that made the caller give it up.
void CloseKeepingErrno(int fd, int error) noexcept {
  close(fd);
  errno = error;
}

// Opens what stands at `path` without following a link and without blocking on a FIFO, and keeps
// it only when it passes the checks; `st` then describes it. -1 with errno set otherwise (ENOENT
// when nothing stands there). Checking the opened file itself, rather than the name before the
// open, leaves no moment in which the name could be swapped between check and use.
int OpenChecked(const char* path, int flags, uid_t owner, struct stat* st) noexcept {
  const int fd = open(path, flags | kOpenExisting);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    CloseKeepingErrno(fd, errno);
    return -1;
  }
  if (const int refusal = RefusalOf(*st, owner)) {
    CloseKeepingErrno(fd, refusal);
    return -1;
  }
  return fd;
}

Owned<FILE> StreamOf(int fd) noexcept {
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "w+");
  if (stream == nullptr) CloseKeepingErrno(fd, errno);
  return Owned<FILE>(stream);
}

bool HasMode(const struct stat& st, FileAccess access) noexcept {
  return access != FileAccess::kOwnerOnly || (st.st_mode & 07777) == static_cast<mode_t>(access);
}

}  // namespace

Owned<FILE> OpenResponseFileForWriting(const char* path, FileAccess access, uid_t owner, bool likelyAbsent) noexcept {
  const mode_t mode = static_cast<mode_t>(access);
  if (likelyAbsent) {
    const int created = open(path, kCreateFresh, mode);
    if (created >= 0 || errno != EEXIST) return StreamOf(created);
  }
  struct stat st;
  const int fd = OpenChecked(path, O_RDWR, owner, &st);
  if (fd < 0 && errno == ENOENT) return StreamOf(open(path, kCreateFresh, mode));
  if (fd < 0 && errno == EACCES) {
    // A file we may not write: replaced when it is ours, refused as before when it is not.
    if (lstat(path, &st) != 0) return nullptr;
    if (const int refusal = RefusalOf(st, owner)) {
      errno = refusal;
      return nullptr;
    }
    if (unlink(path) != 0) return nullptr;
    return StreamOf(open(path, kCreateFresh, mode));
  }
  if (fd < 0) return nullptr;
  // An empty file of ours is used as it is: there is nothing to empty, and truncating even an
  // empty file makes some disk file systems flush the next content at close.
  const bool keep = st.st_size == 0 || InRamBackedFolder(path);
  if (!keep || !HasMode(st, access)) {
    // Removing the name and creating it afresh empties the file without the flush that a
    // truncation arms on a disk, and whoever still holds the old file sees none of the new
    // content. The name is ours (checked above; in a sticky folder nobody else can replace it),
    // and if something is planted between the two calls, the exclusive creation refuses it.
    close(fd);
    if (unlink(path) != 0) return nullptr;
    return StreamOf(open(path, kCreateFresh, mode));
  }
  if (st.st_size != 0 && ftruncate(fd, 0) != 0) {
    CloseKeepingErrno(fd, errno);
    return nullptr;
  }
  return StreamOf(fd);
}

ResponseFileReader::~ResponseFileReader() {
  if (fd_ >= 0) close(fd_);
}

bool ResponseFileReader::Open(const char* path) noexcept {
  struct stat st;
  const int fd = OpenChecked(path, O_RDONLY, geteuid(), &st);
  if (fd < 0) return false;
  // One byte more than the file holds lets a small file be read whole and its end seen at once.
  const size_t wanted = static_cast<size_t>(st.st_size) + 1;
  capacity_ = std::max(wanted, kSmallestBuffer);
  buffer_.reset(static_cast<char*>(std::malloc(capacity_)));
  if (!buffer_) {
    CloseKeepingErrno(fd, ENOMEM);
    return false;
  }
  fd_ = fd;
  unreadInFile_ = static_cast<size_t>(st.st_size);
  eof_ = unreadInFile_ == 0;
  return true;
}

// Reads more of the file behind the unread bytes, moving them to the front or growing the buffer
// first when there is no room. One byte is always kept free for the NUL after the last line.
bool ResponseFileReader::Fill() noexcept {
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ + 1 >= capacity_) {
    const size_t grown = capacity_ * 2;
    char* bigger = static_cast<char*>(std::realloc(buffer_.get(), grown));
    if (bigger == nullptr) return false;
    buffer_.release();
    buffer_.reset(bigger);
    capacity_ = grown;
  }
  const size_t room = capacity_ - 1 - end_;  // all of it: a grown buffer fills in one read
  for (;;) {
    const ssize_t got = read(fd_, buffer_.get() + end_, room);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      // The file is ours and complete when it is read: once all it held is in, its end is known
      // without asking the system again.
      unreadInFile_ -= std::min(unreadInFile_, static_cast<size_t>(got));
      if (unreadInFile_ == 0) eof_ = true;
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

void ResponseFileReader::StartStep() noexcept {
  if (line_ != nullptr) buffer_.get()[start_] = saved_;  // give back the byte the NUL covered
  line_ = nullptr;
  length_ = 0;
}

// Hands out the unread bytes up to `stop` as the current line, NUL-terminated in place.
ResponseFileReader::Step ResponseFileReader::Emit(size_t stop) noexcept {
  char* data = buffer_.get();
  line_ = data + start_;
  length_ = stop - start_;
  start_ = stop;
  saved_ = data[stop];
  data[stop] = '\0';
  return Step::kLine;
}

ResponseFileReader::Step ResponseFileReader::NextLine() noexcept {
  if (fd_ < 0) return Step::kFailed;
  StartStep();
  size_t scanned = start_;
  for (;;) {
    const char* data = buffer_.get();
    const void* newline = std::memchr(data + scanned, '\n', end_ - scanned);
    if (newline != nullptr) return Emit(static_cast<size_t>(static_cast<const char*>(newline) - data) + 1);
    if (eof_) return start_ < end_ ? Emit(end_) : Step::kEnd;
    const size_t unread = end_ - start_;
    if (!Fill()) return Step::kFailed;
    scanned = start_ + unread;  // what was already searched holds no "\n"
  }
}

ResponseFileReader::Step ResponseFileReader::NextLines() noexcept {
  if (fd_ < 0) return Step::kFailed;
  StartStep();
  for (;;) {
    const char* data = buffer_.get();
    const char* from = data + start_;
    const size_t unread = end_ - start_;
    const void* nul = std::memchr(from, '\0', unread);
    const void* newline = nullptr;
    if (nul != nullptr) {
      const char* at = static_cast<const char*>(nul);
      newline = std::memchr(at, '\n', static_cast<size_t>(data + end_ - at));
    } else {
      newline = memrchr(from, '\n', unread);
    }
    if (newline != nullptr) return Emit(static_cast<size_t>(static_cast<const char*>(newline) - data) + 1);
    if (eof_) return start_ < end_ ? Emit(end_) : Step::kEnd;
    if (!Fill()) return Step::kFailed;
  }
}

void ResponseFileReader::CutLineEnd() noexcept {
  if (length_ > 0 && line_[length_ - 1] == '\n') line_[--length_] = '\0';
  if (length_ > 0 && line_[length_ - 1] == '\r') line_[--length_] = '\0';
}

}  // namespace cloudprint
