#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "support/fault_injector.h"

namespace cptest {
namespace {
// Spares the capture's own allocations when a failure injector is linked into the test.
struct FaultHold {
  FaultHold() {
    if (cptest_faults_hold != nullptr) cptest_faults_hold(1);
  }
  ~FaultHold() {
    if (cptest_faults_hold != nullptr) cptest_faults_hold(0);
  }
};
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
std::vector<LogLine>& Lines() {
  static std::vector<LogLine> lines;
  return lines;
}

void Record(int priority, const char* format, va_list args) {
  FaultHold hold;  // a failure injected into the capture would be the test's, not the library's
  char buffer[65536];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buffer, sizeof buffer, format, args);
#pragma GCC diagnostic pop
  std::lock_guard<std::mutex> guard(Lock());
  Lines().push_back({priority & 0x07, buffer});
}
}  // namespace

void ClearLog() {
  std::lock_guard<std::mutex> guard(Lock());
  Lines().clear();
}

std::vector<LogLine> LogLines() {
  std::lock_guard<std::mutex> guard(Lock());
  return Lines();
}

std::vector<std::string> LogTexts() {
  std::vector<std::string> texts;
  for (const auto& line : LogLines()) texts.push_back(line.text);
  return texts;
}

bool LogContains(const std::string& needle) {
  for (const auto& line : LogLines()) {
    if (line.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace cptest

// The C library's entry points, including the fortified ones a hardened build calls.
extern "C" {
__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  cptest::Record(priority, format, args);
  va_end(args);
}
__attribute__((visibility("default"))) void vsyslog(int priority, const char* format, va_list args) {
  cptest::Record(priority, format, args);
}
__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  cptest::Record(priority, format, args);
  va_end(args);
}
__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char* format, va_list args) {
  cptest::Record(priority, format, args);
}
}
