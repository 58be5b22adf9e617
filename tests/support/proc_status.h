// What a process spends, as the kernel tells it in /proc/<pid>/status.
#ifndef CPTEST_PROC_STATUS_H
#define CPTEST_PROC_STATUS_H

#include <sys/types.h>

#include <fstream>
#include <string>

namespace cptest {

// A memory figure of /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB; -1 when it cannot be read.
inline long StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace cptest

#endif
