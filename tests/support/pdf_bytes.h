// A PDF in name only: every byte value, so that any re-encoding on the way shows, a tag that makes
// each document distinct, and `filler` more bytes of a repeating pattern for a document large
// enough to take many reads and writes per transfer.
#ifndef CPTEST_PDF_BYTES_H
#define CPTEST_PDF_BYTES_H

#include <cstddef>
#include <string>

namespace cptest {

inline std::string PdfBytes(const std::string& tag, std::size_t filler = 0) {
  std::string pdf = "%PDF-1.4\n% " + tag + "\n";
  for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
  for (std::size_t i = 0; i < filler; ++i) pdf += static_cast<char>((i * 131 + 7) & 0xFF);
  return pdf + "\n%%EOF\n";
}

}  // namespace cptest

#endif
