#include "reply_standin.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "fuzz_support.h"

namespace {
std::string g_header;
std::string g_body;
int g_transfers = 0;
curl_write_callback g_headerFunction = nullptr;
void* g_headerData = nullptr;
}  // namespace

namespace cpfuzz {
void SetReply(const std::string& header, const std::string& body) {
  g_header = header;
  g_body = body;
  g_transfers = 0;
}
int Transfers() { return g_transfers; }
}  // namespace cpfuzz

// Passes every option on to libcurl, keeping the header writer the transfer sets, so that the
// stand-in perform hands the header over line by line as libcurl does.
extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  using SetOpt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<SetOpt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  va_list args;
  // libcurl's own definition starts its list after the same enum, whose type is int.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
  va_start(args, option);
#pragma clang diagnostic pop
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_BLOB) {
    void* value = va_arg(args, void*);
    if (option == CURLOPT_HEADERDATA) g_headerData = value;
    result = real(curl, option, value);
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    const Function value = va_arg(args, Function);
    if (option == CURLOPT_HEADERFUNCTION) g_headerFunction = reinterpret_cast<curl_write_callback>(value);
    result = real(curl, option, value);
  } else {
    result = real(curl, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return result;
}

// The transfer has opened (and emptied) both files by now and buffered nothing into the body file.
extern "C" __attribute__((visibility("default"))) CURLcode curl_easy_perform(CURL*) {
  ++g_transfers;
  FUZZ_CHECK(g_headerFunction != nullptr);
  for (size_t start = 0; start < g_header.size();) {
    const size_t end = g_header.find('\n', start);
    const size_t next = end == std::string::npos ? g_header.size() : end + 1;
    std::string line = g_header.substr(start, next - start);
    FUZZ_CHECK(g_headerFunction(line.data(), 1, line.size(), g_headerData) == line.size());
    start = next;
  }
  cpfuzz::WriteFile(gszCurlBody, g_body);
  return CURLE_OK;
}
