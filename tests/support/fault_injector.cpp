#include "support/fault_injector.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Every definition below takes the place of the C library's (or libstdc++'s, or libcurl's) for
// the whole process, the library under test included; each hands over to the next definition
// in the lookup order (the C library, or the sanitizer's, or valgrind's) unless it is the call
// to fail.
#define CPTEST_INTERPOSE extern "C" __attribute__((visibility("default")))
// Where large-file support renames fopen and open to their 64-bit forms (32-bit builds), both
// names are still separate symbols that a library may call: each definition names the symbol it
// takes the place of, so the two never meet under one name.
#define CPTEST_SYMBOL(name) __asm__(#name)

namespace {

// Per thread: the test server's threads are never armed.
thread_local bool t_armed = false;
thread_local int t_held = 0;
thread_local long t_target = 0;
thread_local long t_counted = 0;
thread_local const char* t_firedAt = nullptr;

bool ShouldFail(const char* what) noexcept {
  if (!t_armed || t_held > 0) return false;
  ++t_counted;
  if (t_firedAt != nullptr || t_counted != t_target) return false;
  t_firedAt = what;
  return true;
}

template <typename F>
F Next(F& cached, const char* name) noexcept {
  if (cached == nullptr) cached = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return cached;
}

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;

// What dlsym may allocate while the first lookup of calloc is under way: never freed.
alignas(16) unsigned char g_bootstrap[4096];
size_t g_bootstrapUsed = 0;
thread_local bool t_resolving = false;

void* RealMalloc(size_t size) noexcept { return Next(g_malloc, "malloc")(size); }

}  // namespace

namespace cptest::faults {

void Arm(long k) {
  t_target = k;
  t_counted = 0;
  t_firedAt = nullptr;
  t_armed = true;
}

long Disarm() {
  t_armed = false;
  return t_counted;
}

bool Fired() { return t_firedAt != nullptr; }
std::string FiredAt() { return t_firedAt != nullptr ? t_firedAt : ""; }

Hold::Hold() { ++t_held; }
Hold::~Hold() { --t_held; }

}  // namespace cptest::faults

CPTEST_INTERPOSE void cptest_faults_hold(int on) { t_held += on != 0 ? 1 : -1; }

// ---- allocation ----
CPTEST_INTERPOSE void* malloc(size_t size) {
  if (ShouldFail("malloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  return RealMalloc(size);
}

CPTEST_INTERPOSE void* calloc(size_t count, size_t size) {
  if (g_calloc == nullptr && t_resolving) {
    const size_t bytes = (count * size + 15) & ~size_t{15};
    if (g_bootstrapUsed + bytes > sizeof g_bootstrap) return nullptr;
    void* p = g_bootstrap + g_bootstrapUsed;
    g_bootstrapUsed += bytes;
    return p;  // static storage: already zero
  }
  if (ShouldFail("calloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  if (g_calloc == nullptr) {
    t_resolving = true;
    Next(g_calloc, "calloc");
    t_resolving = false;
  }
  return g_calloc(count, size);
}

CPTEST_INTERPOSE void* realloc(void* p, size_t size) {
  if (ShouldFail("realloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  return Next(g_realloc, "realloc")(p, size);
}

CPTEST_INTERPOSE char* strdup(const char* text) {
  static char* (*next)(const char*) = nullptr;
  if (ShouldFail("strdup")) {
    errno = ENOMEM;
    return nullptr;
  }
  return Next(next, "strdup")(text);
}

// operator new on malloc and operator delete on free, so that every checker sees matching pairs.
namespace {
void* NewBytes(size_t size, const char* what) {
  if (ShouldFail(what)) throw std::bad_alloc();
  void* p = RealMalloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* NewAligned(size_t size, std::align_val_t alignment, const char* what) {
  if (ShouldFail(what)) throw std::bad_alloc();
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(alignment), size != 0 ? size : 1) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

__attribute__((visibility("default"))) void* operator new(size_t size) { return NewBytes(size, "operator new"); }
__attribute__((visibility("default"))) void* operator new[](size_t size) { return NewBytes(size, "operator new[]"); }
__attribute__((visibility("default"))) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return NewBytes(size, "operator new");
  } catch (...) {
    return nullptr;
  }
}
__attribute__((visibility("default"))) void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return NewBytes(size, "operator new[]");
  } catch (...) {
    return nullptr;
  }
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t a) {
  return NewAligned(size, a, "operator new");
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t a) {
  return NewAligned(size, a, "operator new[]");
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
__attribute__((visibility("default"))) void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

// ---- files ----
namespace {
using FopenFn = FILE* (*)(const char*, const char*);
FopenFn g_fopen = nullptr;
FopenFn g_fopen64 = nullptr;
using OpenFn = int (*)(const char*, int, ...);
OpenFn g_open = nullptr;
OpenFn g_open64 = nullptr;

int OpenVia(OpenFn& cached, const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(args, int));
  if (ShouldFail(name)) {
    errno = EMFILE;
    return -1;
  }
  return Next(cached, name)(path, flags, mode);
}

// A failed read leaves the stream in error, as a real one does, so a caller can tell it from
// the end of the file.
ssize_t FailedRead(FILE* stream) {
  if (stream != nullptr) stream->_flags |= _IO_ERR_SEEN;
  errno = EIO;
  return -1;
}
}  // namespace

CPTEST_INTERPOSE FILE* InterposedFopen(const char* path, const char* mode) CPTEST_SYMBOL(fopen);
FILE* InterposedFopen(const char* path, const char* mode) {
  if (ShouldFail("fopen")) {
    errno = EMFILE;
    return nullptr;
  }
  return Next(g_fopen, "fopen")(path, mode);
}

CPTEST_INTERPOSE FILE* InterposedFopen64(const char* path, const char* mode) CPTEST_SYMBOL(fopen64);
FILE* InterposedFopen64(const char* path, const char* mode) {
  if (ShouldFail("fopen")) {
    errno = EMFILE;
    return nullptr;
  }
  return Next(g_fopen64, "fopen64")(path, mode);
}

CPTEST_INTERPOSE FILE* fdopen(int fd, const char* mode) {
  static FILE* (*next)(int, const char*) = nullptr;
  if (ShouldFail("fdopen")) {
    errno = ENOMEM;
    return nullptr;
  }
  return Next(next, "fdopen")(fd, mode);
}

CPTEST_INTERPOSE int InterposedOpen(const char* path, int flags, ...) CPTEST_SYMBOL(open);
int InterposedOpen(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenVia(g_open, "open", path, flags, args);
  va_end(args);
  return fd;
}

CPTEST_INTERPOSE int InterposedOpen64(const char* path, int flags, ...) CPTEST_SYMBOL(open64);
int InterposedOpen64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenVia(g_open64, "open64", path, flags, args);
  va_end(args);
  return fd;
}

CPTEST_INTERPOSE ssize_t read(int fd, void* buffer, size_t count) {
  static ssize_t (*next)(int, void*, size_t) = nullptr;
  if (ShouldFail("read")) {
    errno = EIO;
    return -1;
  }
  return Next(next, "read")(fd, buffer, count);
}

CPTEST_INTERPOSE ssize_t getdelim(char** line, size_t* capacity, int delimiter, FILE* stream) {
  static ssize_t (*next)(char**, size_t*, int, FILE*) = nullptr;
  if (ShouldFail("getdelim")) return FailedRead(stream);
  return Next(next, "getdelim")(line, capacity, delimiter, stream);
}

CPTEST_INTERPOSE ssize_t getline(char** line, size_t* capacity, FILE* stream) {
  static ssize_t (*next)(char**, size_t*, FILE*) = nullptr;
  if (ShouldFail("getline")) return FailedRead(stream);
  return Next(next, "getline")(line, capacity, stream);
}

// ---- the network ----
// Nothing inside a transfer is failed: libcurl 7.88 frees twice when an allocation fails inside
// its TLS read callback, a fault of that version and not of the library. What the transfer
// engine allocates before and after the perform is still counted.
CPTEST_INTERPOSE CURLcode curl_easy_perform(CURL* curl) {
  static CURLcode (*next)(CURL*) = nullptr;
  cptest::faults::Hold hold;
  return Next(next, "curl_easy_perform")(curl);
}
