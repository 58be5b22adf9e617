// The body reader over any body file: the lines in order, each cut at its first NUL; no string
// for an empty file; the file is gone afterwards, so a second read fails.
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cpfuzz::UseResponseFiles();
  const std::string file = cpfuzz::Text(data, size);
  cpfuzz::WriteFile(gszCurlBody, file);

  char* body = nullptr;
  FUZZ_CHECK(ORVACurlHttpBodyGet(&body) == 0);
  if (file.empty()) {
    FUZZ_CHECK(body == nullptr);
  } else {
    FUZZ_CHECK(body != nullptr);
    FUZZ_CHECK(cpfuzz::BodyAsRead(file) == body);
  }
  std::free(body);
  FUZZ_CHECK(!cpfuzz::FileExists(gszCurlBody));

  char* again = nullptr;
  FUZZ_CHECK(ORVACurlHttpBodyGet(&again) == -1);
  FUZZ_CHECK(again == nullptr);
  return 0;
}
