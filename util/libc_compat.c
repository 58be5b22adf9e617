// What the compiler's static C++ runtime and unwinder call in the newer C library they were built
// against, for a device C library that lacks it. Linked into every C++ program and library of such
// a build (cmake/libc_compat.cmake), with hidden visibility: each object binds its own runtime's
// calls to its own copy, and none of it is exported. Each part is compiled only where the C
// library it is built against lacks the original.
#define _GNU_SOURCE
#include <errno.h>
#include <features.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define CP_COMPAT_HIDDEN __attribute__((visibility("hidden")))

#if !__GLIBC_PREREQ(2, 32)
// libstdc++ skips atomic reference counts and locks while this says the process has one thread.
// It cannot know when threads start without the C library's help, so it always says "maybe many".
CP_COMPAT_HIDDEN char __libc_single_threaded = 0;
#endif

#if !__GLIBC_PREREQ(2, 35)
#if !defined(__powerpc__) || defined(__powerpc64__)
#error "the layout of struct dl_find_object below is that of 32-bit PowerPC"
#endif
// The layout the unwinder was compiled with (glibc 2.35 and later, 32-bit PowerPC: no data base
// or entry count fields).
struct dl_find_object {
  __extension__ unsigned long long int dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  __extension__ unsigned long long int dlfo_reserved[7];
};

struct find_request {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int FindObjectOf(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct find_request* request = data;
  uintptr_t low = UINTPTR_MAX, high = 0;
  const ElfW(Phdr)* ehFrame = NULL;
  int inside = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    if (segment->p_type == PT_LOAD) {
      const uintptr_t start = info->dlpi_addr + segment->p_vaddr;
      const uintptr_t end = start + segment->p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (request->address >= start && request->address < end) inside = 1;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      ehFrame = segment;
    }
  }
  if (!inside) return 0;
  memset(request->result, 0, sizeof *request->result);
  request->result->dlfo_map_start = (void*)low;
  request->result->dlfo_map_end = (void*)high;
  // The unwinder reads only the mapping and the frame table; the loader's own record is not
  // reachable from here.
  request->result->dlfo_link_map = NULL;
  request->result->dlfo_eh_frame = ehFrame ? (void*)(info->dlpi_addr + ehFrame->p_vaddr) : NULL;
  request->found = 1;
  return 1;
}

// The unwinder's way to the exception tables of the object holding a return address; older C
// libraries answer the same question through dl_iterate_phdr, which the unwinder used before.
CP_COMPAT_HIDDEN int _dl_find_object(void* address, struct dl_find_object* result) {
  struct find_request request = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(FindObjectOf, &request);
  return request.found ? 0 : -1;
}
#endif

#if !__GLIBC_PREREQ(2, 36)
#include <sys/random.h>

// std::random_device's source. arc4random cannot fail, so neither may this: the kernel's random
// source blocks until it is seeded and is only interrupted by signals.
CP_COMPAT_HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  unsigned char* bytes = (unsigned char*)&value;
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      abort();
    }
  }
  return value;
}
#endif
