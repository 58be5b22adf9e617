// The library's failure lines would flood the machine's system log at fuzzing speed, so they are
// kept here instead (this definition takes the place of the C library's), for the targets that
// check the lines themselves; the others never look at them.
#include "quiet_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace {
std::vector<std::string> g_lines;
constexpr size_t kKept = 64;  // a run of one input writes a handful
}  // namespace

namespace cpfuzz {
void ClearLoggedLines() { g_lines.clear(); }
const std::vector<std::string>& LoggedLines() { return g_lines; }
}  // namespace cpfuzz

extern "C" __attribute__((visibility("default"))) void syslog(int, const char* format, ...) {
  if (g_lines.size() >= kKept) return;
  char line[4096];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(line, sizeof line, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  g_lines.emplace_back(line);
}
