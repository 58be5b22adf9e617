#include "reply_standin.h"

#include <curl/curl.h>

#include "fuzz_support.h"

namespace {
std::string g_header;
std::string g_body;
int g_transfers = 0;
}  // namespace

namespace cpfuzz {
void SetReply(const std::string& header, const std::string& body) {
  g_header = header;
  g_body = body;
  g_transfers = 0;
}
int Transfers() { return g_transfers; }
}  // namespace cpfuzz

// The transfer has opened (and emptied) both files by now and buffered nothing into them.
extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_perform(CURL*) {
  ++g_transfers;
  cpfuzz::WriteFile(gszCurlHeader, g_header);
  cpfuzz::WriteFile(gszCurlBody, g_body);
  return CURLE_OK;
}
