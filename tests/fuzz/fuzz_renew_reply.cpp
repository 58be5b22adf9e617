// The OAuth renewal over any reply body: a JSON object whose "access_token" is a string that is
// not empty before its first CR or LF installs "OAuth <token up to there>" (cut to its 256-byte
// field) and succeeds; any other reply fails and leaves the earlier access token in force. A
// successful reply's "refresh_token", when it is a non-empty string that fits its 256-byte field
// whole, becomes the refresh token; any other keeps the one sent (never a cut one). The access
// token never holds a CR or LF (it goes into a header line), and every log line the renewal
// writes is one line. The body file is gone afterwards.
#include <cjson/cJSON.h>

#include "fuzz_support.h"
#include "quiet_log.h"
#include "reply_standin.h"

namespace {
const char kEarlier[] = "OAuth earlier-access";
const char kSentRefreshToken[] = "rt-fuzz";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = cpfuzz::Text(data, size);
  cJSON* reply = body.empty() ? nullptr : cJSON_Parse(cpfuzz::BodyAsRead(body).c_str());
  const cJSON* token = cJSON_GetObjectItem(reply, "access_token");
  const std::string value =
      cJSON_IsString(token) && token->valuestring != nullptr ? std::string(token->valuestring) : std::string();
  const std::string stored = value.substr(0, value.find_first_of("\r\n"));
  const bool usable = !stored.empty();
  const std::string expected = usable ? ("OAuth " + stored).substr(0, sizeof gszAccessToken - 1) : kEarlier;
  const cJSON* issued = cJSON_GetObjectItem(reply, "refresh_token");
  const bool rotated = usable && cJSON_IsString(issued) && issued->valuestring != nullptr &&
                       issued->valuestring[0] != '\0' && std::strlen(issued->valuestring) < sizeof gszRefreshToken;
  const std::string expectedRefreshToken = rotated ? issued->valuestring : kSentRefreshToken;
  cJSON_Delete(reply);

  cpfuzz::UseResponseFiles();
  cpfuzz::SetReply("HTTP/1.1 200 OK\r\n\r\n", body);
  cpfuzz::ClearLoggedLines();
  gbOauth = 1;
  gParamGCPHeader = gOAuthParamGCPHeader;
  // Stale bytes after the NUL: a copy that brought no NUL of its own would show them.
  std::memset(gszRefreshToken, 'x', sizeof gszRefreshToken);
  std::snprintf(gszRefreshToken, sizeof gszRefreshToken, "%s", kSentRefreshToken);
  std::snprintf(gszAccessToken, sizeof gszAccessToken, "%s", kEarlier);

  const int result = ORVAGoogleCloudOAuthRenewToken(1);
  FUZZ_CHECK(cpfuzz::Transfers() == 1);
  FUZZ_CHECK(!cpfuzz::FileExists(gszCurlBody));
  FUZZ_CHECK(result == (usable ? 0 : -1));
  FUZZ_CHECK(expected == gszAccessToken);
  FUZZ_CHECK(gOAuthParamGCPHeader[0].value == gszAccessToken);
  FUZZ_CHECK(std::strpbrk(gszAccessToken, "\r\n") == nullptr);
  for (const std::string& line : cpfuzz::LoggedLines()) {
    for (const char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  FUZZ_CHECK(std::memchr(gszRefreshToken, '\0', sizeof gszRefreshToken) != nullptr);
  FUZZ_CHECK(expectedRefreshToken == gszRefreshToken);
  return 0;
}
