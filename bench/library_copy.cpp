/*
 * Opens one shared library per folder and hands out its entry points as a table of typed pointers.
 * Library picks the copy, Load opens it on the first request for that folder, and Resolve fills
 * one field or ends the process, so a returned table has no null entry. The handles are never
 * closed, which keeps the pointers valid until exit.
 */
#include "library_copy.h"

#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>

namespace cpbench {
namespace {

// T is deduced from the field being filled, so the cast takes its type from the header's
// declaration.
template <typename T>
void Resolve(void* library, const char* path, const char* name, T* into) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "%s: no %s\n", path, name);
    std::exit(1);
  }
  *into = reinterpret_cast<T>(symbol);
}

LibraryCopy Load(const char* path) {
  // RTLD_LOCAL: the other copy's names never bind here, and neither copy's bind there.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
  LibraryCopy copy{};
  Resolve(library, path, "ORVAGoogleCloudRequest", &copy.request);
  Resolve(library, path, "ORVAGoolgeCloudJsonSuccess", &copy.jsonSuccess);
  Resolve(library, path, "ORVACurlRequstKeepAlive", &copy.keepAlive);
  Resolve(library, path, "ORVACurlHttpBodyGet", &copy.bodyGet);
  Resolve(library, path, "ORVACurlCleanTmpFile", &copy.cleanTmpFile);
  // This symbol is data: dlsym yields the array's address, so callers write the path straight into
  // the library's own buffer.
  Resolve(library, path, "gszCurlBody", &copy.curlBody);
  return copy;
}

}  // namespace

const LibraryCopy& Library(Folder folder) {
  if (folder == Folder::kDisk) {
    // A function-local static loads once even when threads race here, and the other copy stays
    // unloaded until asked for.
    static const LibraryCopy disk = Load(CPBENCH_DISK_LIBRARY);
    return disk;
  }
  static const LibraryCopy ram = Load(CPBENCH_RAM_LIBRARY);
  return ram;
}

std::string FolderPath(Folder folder) { return folder == Folder::kDisk ? CPBENCH_DISK_DIR : CPBENCH_RAM_DIR; }

std::string FolderLabel(Folder folder) {
  const std::string path = FolderPath(folder);
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return path + ", missing";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
      return path + ", ext4";
    case TMPFS_MAGIC:
      return path + ", tmpfs";
    case BTRFS_SUPER_MAGIC:
      return path + ", btrfs";
    case XFS_SUPER_MAGIC:
      return path + ", xfs";
    case OVERLAYFS_SUPER_MAGIC:
      return path + ", overlay";
    default: {
      char type[32];
      std::snprintf(type, sizeof type, ", fs 0x%lx", static_cast<unsigned long>(fs.f_type));
      return path + type;
    }
  }
}

}  // namespace cpbench
