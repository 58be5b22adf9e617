// ORVAIsGCPEnable over any printer configuration. The input's first line is the printer's name,
// the rest the configuration file. Whatever the file, the answer is 0 or 1, and 1 only for a
// file that holds that section's header and the three keys. Then the same name is asked of a
// section built from the input's words, where the answer is known: "enable google cloud print"
// beginning with "on" (any case), a driver and a driver brand.
#include <strings.h>

#include <cctype>

#include "fuzz_support.h"

namespace {

// A word that the configuration's syntax keeps as it is: no blanks, line ends or brackets.
std::string Word(const std::string& text) {
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') word += c;
  }
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = cpfuzz::Text(data, size);
  const size_t end = input.find('\n');
  if (end == std::string::npos) return 0;
  const std::string name = input.substr(0, end);
  const std::string file = input.substr(end + 1);

  cpfuzz::WriteFile(CPFUZZ_PRINTER_CONF, file);
  const int answer = ORVAIsGCPEnable(name.c_str());
  FUZZ_CHECK(answer == 0 || answer == 1);
  if (answer == 1) {
    FUZZ_CHECK(file.find('[') != std::string::npos);
    FUZZ_CHECK(file.find("enable google cloud print") != std::string::npos);
    FUZZ_CHECK(file.find("driver brand") != std::string::npos);
  }

  // The known case: the input's words as the printer's name and the three values.
  std::string words[4];
  size_t at = 0;
  for (std::string& word : words) {
    const size_t stop = input.find(' ', at);
    word = Word(input.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
    at = stop == std::string::npos ? input.size() : stop + 1;
  }
  if (words[0].empty() || words[0] == "other") return 0;
  std::string conf = "[other]\nenable google cloud print = on\ndriver = x\ndriver brand = y\n";
  conf += "[" + words[0] + "]\n";
  if (!words[1].empty()) conf += "enable google cloud print = " + words[1] + "\n";
  if (!words[2].empty()) conf += "driver = " + words[2] + "\n";
  if (!words[3].empty()) conf += "driver brand = " + words[3] + "\n";
  const int expected = strncasecmp(words[1].c_str(), "on", 2) == 0 && !words[2].empty() && !words[3].empty() ? 1 : 0;
  cpfuzz::WriteFile(CPFUZZ_PRINTER_CONF, conf);
  const int known = ORVAIsGCPEnable(words[0].c_str());
  FUZZ_CHECK(known == expected);
  return 0;
}
