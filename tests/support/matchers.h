// Log line expectations: the unit and the text are exact, the line number is any number.
#ifndef CPTEST_MATCHERS_H
#define CPTEST_MATCHERS_H

#include <string>
#include <vector>

namespace cptest {

// True when `line` is "<unit>:<digits> <text>" exactly.
inline bool IsLogLine(const std::string& line, const std::string& unit, const std::string& text) {
  const std::string prefix = unit + ":";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  size_t i = prefix.size();
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits && line.compare(i, std::string::npos, " " + text) == 0;
}

// The captured texts with "<unit>:<line> " replaced by "<unit>: ", for whole-sequence comparison.
inline std::vector<std::string> WithoutLineNumbers(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    size_t end = colon == std::string::npos ? colon : colon + 1;
    while (end != std::string::npos && end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    const bool numbered = end != std::string::npos && end > colon + 1 && end < line.size() && line[end] == ' ';
    out.push_back(numbered ? line.substr(0, colon + 1) + line.substr(end) : line);
  }
  return out;
}

}  // namespace cptest

#endif
