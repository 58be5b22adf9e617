// The take-over of a refreshed login token over any header file, for both account kinds. Only
// the first "Update-Client-Auth" line counts; its value after ": " becomes the login token and,
// for a password account, the Authorization value "GoogleLogin auth=<token>". A line without
// ": " fails and changes nothing. The token ends at its first CR (it goes into a header line). The OAuth table never
// receives a login token.
#include <strings.h>

#include "fuzz_support.h"

namespace {
const char kEarlierToken[] = "earlier-token";
const char kAccessToken[] = "OAuth access-token";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  cpfuzz::UseResponseFiles();
  const bool oauth = (data[0] & 1) != 0;
  const std::string file = cpfuzz::Text(data + 1, size - 1);

  gbOauth = oauth ? 1 : 0;
  gParamGCPHeader = oauth ? gOAuthParamGCPHeader : gOldParamGCPHeader;
  gOldParamGCPHeader[1].value = nullptr;
  std::snprintf(gszAccessToken, sizeof gszAccessToken, "%s", kAccessToken);
  std::memset(&gStrGoogleLogin, 0, sizeof gStrGoogleLogin);
  std::snprintf(gStrGoogleLogin.szAuth, sizeof gStrGoogleLogin.szAuth, "%s", kEarlierToken);

  // Expected: the first line naming the header decides.
  bool badLine = false;
  std::string token = kEarlierToken;
  cpfuzz::ForEachLine(file, [&](const std::string& line) {
    if (strncasecmp(line.c_str(), "Update-Client-Auth", 18) != 0) return true;
    const size_t separator = line.find(": ");
    if (separator == std::string::npos) {
      badLine = true;
    } else {
      const std::string value = line.substr(separator + 2);
      token = value.substr(0, value.find_first_of("\r\n")).substr(0, sizeof gStrGoogleLogin.szAuth - 1);
    }
    return false;
  });

  cpfuzz::WriteFile(gszCurlHeader, file);
  const int result = ORVAGoogleCloudLoginAuthUpdate();
  FUZZ_CHECK(std::strcmp(gszAccessToken, kAccessToken) == 0);
  FUZZ_CHECK(gOAuthParamGCPHeader[0].value == gszAccessToken);
  if (badLine) {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(std::strcmp(gStrGoogleLogin.szAuth, kEarlierToken) == 0);
    FUZZ_CHECK(gOldParamGCPHeader[1].value == nullptr);
    return 0;
  }
  FUZZ_CHECK(token == gStrGoogleLogin.szAuth);
  FUZZ_CHECK(std::strpbrk(gStrGoogleLogin.szAuth, "\r\n") == nullptr);
  if (token.empty() || oauth) {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(gOldParamGCPHeader[1].value == nullptr);
    return 0;
  }
  FUZZ_CHECK(result == 0);
  FUZZ_CHECK(gOldParamGCPHeader[1].value == gStrGoogleLogin.szHeader);
  const std::string header = ("GoogleLogin auth=" + token).substr(0, sizeof gStrGoogleLogin.szHeader - 1);
  FUZZ_CHECK(header == gStrGoogleLogin.szHeader);
  return 0;
}
