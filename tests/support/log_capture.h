// Captures what the code under test writes to the system log, by standing in for syslog in the
// test executable (the library's calls bind to these definitions first).
#ifndef CPTEST_LOG_CAPTURE_H
#define CPTEST_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace cptest {

struct LogLine {
  int priority;
  std::string text;
};

void ClearLog();
std::vector<LogLine> LogLines();
// The texts alone, in order.
std::vector<std::string> LogTexts();
// True when any captured line contains `needle`.
bool LogContains(const std::string& needle);

}  // namespace cptest

#endif
