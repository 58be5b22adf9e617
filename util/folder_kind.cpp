#include "util/folder_kind.h"

#include <sys/vfs.h>

#include <cstdint>
#include <cstring>

namespace cloudprint {
namespace {

// f_type is a signed word of the platform's width; the magic numbers are 32-bit patterns.
constexpr uint32_t kTmpfsMagic = 0x01021994u;
constexpr uint32_t kRamfsMagic = 0x858458f6u;

// Response file names fit in 128 bytes, so their folders do too; a longer folder is asked anew.
constexpr size_t kFolderSize = 128;
constexpr size_t kRemembered = 4;  // the header and body folder, and a download folder or two

struct Remembered {
  char folder[kFolderSize];
  bool ram;
};
Remembered g_folders[kRemembered];
size_t g_used = 0;
size_t g_next = 0;  // the entry the next new folder replaces once all are used

bool AskSystem(const char* folder) noexcept {
  struct statfs fs;
  if (statfs(folder, &fs) != 0) return false;  // unknown: treated as a disk
  const auto type = static_cast<uint32_t>(fs.f_type);
  return type == kTmpfsMagic || type == kRamfsMagic;
}

}  // namespace

bool InRamBackedFolder(const char* path) noexcept {
  char folder[kFolderSize];
  const char* slash = std::strrchr(path, '/');
  const size_t length = slash == nullptr ? 0 : (slash == path ? 1 : static_cast<size_t>(slash - path));
  if (length == 0) {
    std::strcpy(folder, ".");
  } else if (length < kFolderSize) {
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  } else {
    return false;
  }
  for (size_t i = 0; i < g_used; ++i) {
    if (std::strcmp(g_folders[i].folder, folder) == 0) return g_folders[i].ram;
  }
  Remembered& entry = g_used < kRemembered ? g_folders[g_used++] : g_folders[g_next++ % kRemembered];
  std::strcpy(entry.folder, folder);
  entry.ram = AskSystem(folder);
  return entry.ram;
}

}  // namespace cloudprint
