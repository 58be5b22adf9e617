// The password login over any reply body. The "SID=", "LSID=" and "Auth=" lines (the last of
// each counts; line ends LF or CRLF; a line cut at a NUL) fill the login block, each value ending
// at its first CR or LF (it goes into a header line); the login succeeds exactly when the Auth
// value is not empty, and then the password table's Authorization is "GoogleLogin auth=<Auth>".
// No stored value holds a CR or LF. The body file is gone afterwards.
#include "fuzz_support.h"
#include "quiet_log.h"
#include "reply_standin.h"

namespace {

struct Expected {
  std::string sid, lsid, auth;
};

// The value a line holds from `start`: up to its first CR or LF, cut to the field.
std::string ValueOf(const std::string& line, size_t start, size_t field) {
  const std::string value = line.substr(start);
  return value.substr(0, value.find_first_of("\r\n")).substr(0, field - 1);
}

Expected ParseLikeTheService(const std::string& body) {
  Expected expected;
  cpfuzz::ForEachLine(body, [&](const std::string& line) {
    if (line.compare(0, 4, "SID=") == 0) expected.sid = ValueOf(line, 4, sizeof gStrGoogleLogin.szSID);
    if (line.compare(0, 5, "LSID=") == 0) expected.lsid = ValueOf(line, 5, sizeof gStrGoogleLogin.szLSID);
    if (line.compare(0, 5, "Auth=") == 0) expected.auth = ValueOf(line, 5, sizeof gStrGoogleLogin.szAuth);
    return true;
  });
  return expected;
}

bool HoldsLineBreak(const char* value) { return std::strpbrk(value, "\r\n") != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = cpfuzz::Text(data, size);
  const Expected expected = ParseLikeTheService(body);
  cpfuzz::UseResponseFiles();
  cpfuzz::SetReply("HTTP/1.1 200 OK\r\n\r\n", body);
  cpfuzz::ClearLoggedLines();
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
  FUZZ_CHECK(!HoldsLineBreak(gStrGoogleLogin.szSID) && !HoldsLineBreak(gStrGoogleLogin.szLSID));
  FUZZ_CHECK(!HoldsLineBreak(gStrGoogleLogin.szAuth) && !HoldsLineBreak(gStrGoogleLogin.szHeader));
  for (const std::string& line : cpfuzz::LoggedLines()) FUZZ_CHECK(!HoldsLineBreak(line.c_str()));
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
