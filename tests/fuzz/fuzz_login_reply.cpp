// The password login over any reply body. The "SID=", "LSID=" and "Auth=" lines (the last of
// each counts; line ends LF or CRLF; a line cut at a NUL) fill the login block; the login
// succeeds exactly when the Auth value is not empty, and then the password table's
// Authorization is "GoogleLogin auth=<Auth>". The body file is gone afterwards.
#include "fuzz_support.h"
#include "reply_standin.h"

namespace {

struct Expected {
  std::string sid, lsid, auth;
};

Expected ParseLikeTheService(const std::string& body) {
  Expected expected;
  cpfuzz::ForEachLine(body, [&](const std::string& line) {
    if (line.compare(0, 4, "SID=") == 0) expected.sid = line.substr(4, sizeof gStrGoogleLogin.szSID - 1);
    if (line.compare(0, 5, "LSID=") == 0) expected.lsid = line.substr(5, sizeof gStrGoogleLogin.szLSID - 1);
    if (line.compare(0, 5, "Auth=") == 0) expected.auth = line.substr(5, sizeof gStrGoogleLogin.szAuth - 1);
    return true;
  });
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = cpfuzz::Text(data, size);
  const Expected expected = ParseLikeTheService(body);
  cpfuzz::UseResponseFiles();
  cpfuzz::SetReply("", body);
  gbOauth = 0;
  gParamGCPHeader = gOldParamGCPHeader;
  gOldParamGCPHeader[1].value = nullptr;
  std::memset(&gStrGoogleLogin, 0, sizeof gStrGoogleLogin);

  const int result = ORVAGoogleCloudLogin("user+fuzz@example.com", "pa55 w&rd");
  FUZZ_CHECK(cpfuzz::Transfers() == 1);
  FUZZ_CHECK(!cpfuzz::FileExists(gszCurlBody));
  FUZZ_CHECK(expected.sid == gStrGoogleLogin.szSID);
  FUZZ_CHECK(expected.lsid == gStrGoogleLogin.szLSID);
  FUZZ_CHECK(expected.auth == gStrGoogleLogin.szAuth);
  if (expected.auth.empty()) {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(gOldParamGCPHeader[1].value == nullptr);
    return 0;
  }
  FUZZ_CHECK(result == 0);
  FUZZ_CHECK(gOldParamGCPHeader[1].value == gStrGoogleLogin.szHeader);
  const std::string header = ("GoogleLogin auth=" + expected.auth).substr(0, sizeof gStrGoogleLogin.szHeader - 1);
  FUZZ_CHECK(header == gStrGoogleLogin.szHeader);
  return 0;
}
