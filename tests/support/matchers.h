// Log line expectations: the unit and the text are exact, the line number is any number.
#ifndef CPTEST_MATCHERS_H
#define CPTEST_MATCHERS_H

#include <regex>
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
  static const std::regex number("^([a-z_]+):[0-9]+ ");
  for (const auto& line : lines) out.push_back(std::regex_replace(line, number, "$1: "));
  return out;
}

}  // namespace cptest

#endif
