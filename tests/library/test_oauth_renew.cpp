// OAuth renewal: the grant it posts, when an unforced call renews, what it takes from the reply,
// and what a failed renewal leaves in place.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "support/client_fixture.h"

using namespace client_test;
using cptest::Reply;

// ---- A clock the tests set: the library reads time() and, in this executable, gets this one.
namespace {
std::atomic<time_t> g_fakeNow{0};

// Not through the C library's time(): with a 64-bit time_t on a 32-bit machine that name is an
// alias of another symbol, and looking it up by name would find the 32-bit one.
time_t RealTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out) noexcept {
  const time_t set = g_fakeNow.load();
  const time_t now = set != 0 ? set : RealTime();
  if (out != nullptr) *out = now;
  return now;
}

namespace {

std::string Grant(const std::string& refreshToken) {
  return "client_id=" + kClientId + "&client_secret=" + kClientSecret + "&refresh_token=" + refreshToken +
         "&grant_type=refresh_token";
}

Reply Token(const std::string& token, int expiresIn) {
  return Reply{200,
               "",
               {{"Content-Type", "application/json"}},
               R"({"access_token": ")" + token + R"(", "token_type": "Bearer", "expires_in": )" +
                   std::to_string(expiresIn) + "}"};
}

class OAuthRenewTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    start_ = RealTime();
    g_fakeNow = start_;
  }
  void TearDown() override {
    g_fakeNow = 0;
    ClientTest::TearDown();
  }
  void At(long offset) { g_fakeNow = start_ + offset; }
  size_t TokenRequests() const {
    size_t count = 0;
    for (const auto& request : server.Requests()) count += request.target == "/o/oauth2/token" ? 1 : 0;
    return count;
  }
  time_t start_ = 0;
};

TEST_F(OAuthRenewTest, ForcedRenewalPostsTheGrantAndLaterCallsCarryTheNewToken) {
  DecideOAuthAccount();
  server.Enqueue(Token("at-tok-1", 3600));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST /o/oauth2/token HTTP/1.1", requests[0].requestLine);
  EXPECT_EQ(Grant(kRefreshToken), requests[0].body);  // values as they are, unescaped
  EXPECT_TRUE(OwnHeaderLines(requests[0]).empty());   // no Authorization on the grant
  EXPECT_STREQ("OAuth at-tok-1", gszAccessToken);
  EXPECT_TRUE(cptest::LogTexts().empty());

  const ParamPair params[] = {{"printerid", "p1"}, {nullptr, nullptr}};
  ASSERT_EQ(0, ORVAGoogleCloudRequest(ServiceUrl("fetch").c_str(), params, gParamGCPHeader));
  EXPECT_EQ(std::vector<std::string>{"Authorization: OAuth at-tok-1"}, OwnHeaderLines(server.Requests().back()));
}

TEST_F(OAuthRenewTest, UnforcedCallRenewsOnceNoMoreThan99SecondsRemain) {
  DecideOAuthAccount();
  server.Enqueue(Token("tok-1", 600));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  At(500);  // 500 + 99 = 599 < 600: still good
  EXPECT_EQ(0, ORVAGoogleCloudOAuthRenewToken(0));
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(0));
  EXPECT_EQ(1u, TokenRequests());
  At(501);  // 501 + 99 = 600: due
  server.Enqueue(Token("tok-2", 600));
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(0));
  EXPECT_EQ(2u, TokenRequests());
  EXPECT_STREQ("OAuth tok-2", gszAccessToken);
  // The new lifetime counts from when its reply was read.
  At(1000);
  EXPECT_EQ(0, ORVAGoogleCloudOAuthRenewToken(0));
  EXPECT_EQ(2u, TokenRequests());
  // A forced call renews at any time.
  server.Enqueue(Token("tok-3", 600));
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  EXPECT_EQ(3u, TokenRequests());
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(OAuthRenewTest, EmptyRefreshTokenFailsEvenWhileTheTokenIsGood) {
  DecideOAuthAccount();
  server.Enqueue(Token("tok-1", 3600));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  cptest::WriteAccount(kEmail, "", "");
  ASSERT_EQ(0, ORVAGoogleCloudDecideHeader());
  EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(0));
  EXPECT_EQ(std::vector<std::string>{"google_cloud_renew: Refresh token is empty."}, Log());
  cptest::ClearLog();
  EXPECT_EQ(-1, ORVAGoogleCloudRenewAccess(0));
  EXPECT_EQ(
      (std::vector<std::string>{"google_cloud_renew: Refresh token is empty.", "google_cloud: Renew Token failed"}),
      Log());
  EXPECT_EQ(1u, TokenRequests());
  EXPECT_STREQ("OAuth tok-1", gszAccessToken);
}

TEST_F(OAuthRenewTest, RepliesWithoutAUsableTokenFailAndKeepThePreviousOne) {
  struct Case {
    const char* label;
    Reply reply;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"error with description",
       Reply{400, "", {}, R"({"error": "invalid_grant", "error_description": "the refresh token was revoked"})"},
       {"cloud_curl: curl reponse status code=400",
        "google_cloud_renew: Renew token with error: [the refresh token was revoked]"}},
      // The description is the server's text: its control characters cannot start a log line.
      {"description with line breaks and controls",
       Reply{
           400, "", {}, R"({"error": "x", "error_description": "one\r\nJan  1 00:00:00 host forged: yes\u0007\tend"})"},
       {"cloud_curl: curl reponse status code=400",
        R"(google_cloud_renew: Renew token with error: [one\r\nJan  1 00:00:00 host forged: yes\x07\x09end])"}},
      {"error alone",
       Reply{400, "", {}, R"({"error": "invalid_grant"})"},
       {"cloud_curl: curl reponse status code=400", "google_cloud_renew: Can't find access_token"}},
      {"description alone",
       Reply{200, "", {}, R"({"error_description": "odd"})"},
       {"google_cloud_renew: Can't find access_token"}},
      {"not JSON",
       Reply{502, "", {}, "<html>Bad Gateway</html>"},
       {"cloud_curl: curl reponse status code=502", "google_cloud: parse json failed",
        "google_cloud_renew: Renew token response is NULL"}},
      {"empty body",
       Reply{200, "", {}, ""},
       {"google_cloud: parse json failed", "google_cloud_renew: Renew token response is NULL"}},
      // A token that is not a non-empty string is no token, and a description that is not a
      // string is not shown.
      {"token not a string",
       Reply{200, "", {}, R"({"access_token": 42, "expires_in": 3600})"},
       {"google_cloud_renew: Can't find access_token"}},
      {"token empty",
       Reply{200, "", {}, R"({"access_token": "", "expires_in": 3600})"},
       {"google_cloud_renew: Can't find access_token"}},
      {"token that a line break empties",
       Reply{200, "", {}, R"({"access_token": "\r\nX-Injected: 1", "expires_in": 3600})"},
       {"google_cloud_renew: Can't find access_token"}},
      {"description not a string",
       Reply{400, "", {}, R"({"error": "x", "error_description": {"a": 1}})"},
       {"cloud_curl: curl reponse status code=400", "google_cloud_renew: Can't find access_token"}},
  };
  DecideOAuthAccount();
  server.Enqueue(Token("good-1", 600));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cptest::ClearLog();
    server.Enqueue(c.reply);
    EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(1));
    EXPECT_EQ(c.log, Log());
    EXPECT_STREQ("OAuth good-1", gszAccessToken);
    EXPECT_FALSE(cptest::FileExists(gszCurlBody));
  }
  // The lifetime of the token still in force is the one it came with.
  At(400);
  EXPECT_EQ(0, ORVAGoogleCloudOAuthRenewToken(0));
  EXPECT_EQ(1 + std::size(cases), TokenRequests());
}

// The access token goes into the Authorization header line as it is: it ends at its first CR or
// LF, so a reply cannot add header lines to later calls.
TEST_F(OAuthRenewTest, TokenEndsAtItsFirstLineBreak) {
  struct Case {
    const char* token;  // as the JSON reply writes it
    const char* stored;
  };
  const Case cases[] = {
      {R"(tok-1\r\nX-Injected: 1)", "OAuth tok-1"},
      {R"(tok-2\nX-Injected: 1)", "OAuth tok-2"},
      {R"(tok-3\rX-Injected: 1)", "OAuth tok-3"},
      {R"(tok-4)", "OAuth tok-4"},
  };
  DecideOAuthAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    server.Enqueue(Reply{200, "", {}, std::string(R"({"access_token": ")") + c.token + R"(", "expires_in": 60})"});
    ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
    EXPECT_STREQ(c.stored, gszAccessToken);
    ASSERT_EQ(0, ORVAGoogleCloudRequest(ServiceUrl("fetch").c_str(), nullptr, gParamGCPHeader));
    EXPECT_EQ(std::vector<std::string>{std::string("Authorization: ") + c.stored},
              OwnHeaderLines(server.Requests().back()));
    EXPECT_FALSE(server.Requests().back().HasHeader("X-Injected"));
  }
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(OAuthRenewTest, ReplyWithoutALifetimeIsRenewedAtTheNextUnforcedCall) {
  DecideOAuthAccount();
  server.Enqueue(Reply{200, "", {}, R"({"access_token": "no-life"})"});
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  EXPECT_STREQ("OAuth no-life", gszAccessToken);
  server.Enqueue(Reply{200, "", {}, R"({"access_token": "text-life", "expires_in": "3600"})"});
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(0));
  EXPECT_STREQ("OAuth text-life", gszAccessToken);
  server.Enqueue(Token("numbered", 3600));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(0));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(0));
  EXPECT_EQ(3u, TokenRequests());
  EXPECT_STREQ("OAuth numbered", gszAccessToken);
}

TEST_F(OAuthRenewTest, LongTokenIsCutToTheBuffer) {
  DecideOAuthAccount();
  const std::string token(300, 'k');
  server.Enqueue(Token(token, 3600));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  EXPECT_EQ("OAuth " + token.substr(0, 249), gszAccessToken);
}

TEST_F(OAuthRenewTest, GrantThatCannotBeSentLogsItWithTheSecretsHidden) {
  DecideOAuthAccount();
  {
    BlockedHeaderFile blocked;
    EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(1));
  }
  const auto log = Log();
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ("google_cloud: get url failed, url=" + TokenUrl() + "?client_id=" + kClientId +
                "&client_secret=" + std::string(kClientSecret.size(), '*') +
                "&refresh_token=" + std::string(kRefreshToken.size(), '*') + "&grant_type=refresh_token",
            log[2]);
  EXPECT_EQ("google_cloud_renew: Renew token failed", log[3]);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(OAuthRenewTest, RefreshTokenIssuedWithTheAccessTokenIsSentNext) {
  struct Case {
    const char* label;
    std::string member;  // the reply's "refresh_token" member, as JSON ("" for none)
    int result;
    std::string kept;        // gszRefreshToken afterwards
    std::string keptOnWire;  // as the next grant sends it
    std::vector<std::string> log;
  };
  const std::string fits(255, 'f');
  const std::string tooLong(256, 'L');
  const std::string issued = "rt-new/Zq+9";
  const std::string renewed = "google_cloud_renew: The service issued a new refresh token";
  const Case cases[] = {
      {"none", "", 0, kRefreshToken, kRefreshToken, {}},
      {"the same one again", "\"" + kRefreshToken + "\"", 0, kRefreshToken, kRefreshToken, {}},
      {"empty", R"("")", 0, kRefreshToken, kRefreshToken, {}},
      {"not a string", "42", 0, kRefreshToken, kRefreshToken, {}},
      {"a new one", "\"" + issued + "\"", 0, issued, "rt-new/Zq%2B9", {renewed}},
      {"255 characters, the most that fit", "\"" + fits + "\"", 0, fits, fits, {renewed}},
      // A cut token is a wrong one: the old one stays.
      {"256 characters",
       "\"" + tooLong + "\"",
       0,
       kRefreshToken,
       kRefreshToken,
       {"google_cloud_renew: New refresh token not taken: 256 characters, more than 255; the old one is kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DecideOAuthAccount();
    cptest::ClearLog();
    const std::string refresh = c.member.empty() ? "" : R"(, "refresh_token": )" + c.member;
    server.Enqueue(Reply{200, "", {}, R"({"access_token": "at-1", "expires_in": 3600)" + refresh + "}"});
    EXPECT_EQ(c.result, ORVAGoogleCloudOAuthRenewToken(1));
    EXPECT_EQ(c.kept, gszRefreshToken);
    EXPECT_EQ(c.log, Log());
    // The next grant carries what was kept, escaped as every value is.
    server.Enqueue(Token("at-2", 3600));
    EXPECT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
    EXPECT_EQ(Grant(c.keptOnWire), server.Requests().back().body);
    KeepOutOfLog(issued);
    KeepOutOfLog(fits);
    KeepOutOfLog(tooLong);
  }
  // A refused renewal takes nothing from its reply.
  DecideOAuthAccount();
  cptest::ClearLog();
  server.Enqueue(Reply{400, "", {}, R"({"error": "invalid_grant", "refresh_token": "rt-from-an-error"})"});
  EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(1));
  EXPECT_EQ(kRefreshToken, gszRefreshToken);
}

TEST_F(OAuthRenewTest, ValuesAFormDecoderWouldChangeArePercentEncoded) {
  struct Case {
    const char* label;
    std::string value;
    std::string onTheWire;
  };
  // What application/x-www-form-urlencoded decoding changes or splits at goes as %XX; the
  // characters tokens are made of go as they are.
  const Case cases[] = {
      {"letters, digits, - _ . / ~", "1//0gAb-Cd_e.F~z", "1//0gAb-Cd_e.F~z"},
      {"other printable ASCII", "!\"#$'()*,:;<>?@[\\]^`{|}", "!\"#$'()*,:;<>?@[\\]^`{|}"},
      {"+ % & =", "a+b%c&d=e", "a%2Bb%25c%26d%3De"},
      {"an escape already there is escaped again", "x%2By", "x%252By"},
      {"space and controls", "a b\tc\r\nd\x01\x1f", "a%20b%09c%0D%0Ad%01%1F"},
      {"DEL and bytes above ASCII", "\x7f\xc3\xa9\xff", "%7F%C3%A9%FF"},
  };
  std::string storedId;
  std::string storedSecret;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DecideOAuthAccount();
    std::snprintf(gszRefreshToken, sizeof gszRefreshToken, "%s", c.value.c_str());
    // The client's values carry the case too (the identifier after an "i", the secret after an "s").
    storedId = StoredCredential("i" + c.value);
    storedSecret = StoredCredential("s" + c.value);
    szOAuthClientID = storedId.c_str();
    szOAuthClientSecret = storedSecret.c_str();
    KeepOutOfLog("s" + c.value);
    KeepOutOfLog("s" + c.onTheWire);
    server.Enqueue(Token("at-1", 3600));
    EXPECT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
    EXPECT_EQ("client_id=i" + c.onTheWire + "&client_secret=s" + c.onTheWire + "&refresh_token=" + c.onTheWire +
                  "&grant_type=refresh_token",
              server.Requests().back().body);
    EXPECT_EQ(c.value, gszRefreshToken);  // the account's own value is not changed
    // The grant that cannot be sent is logged with each value masked as it would have gone.
    cptest::ClearLog();
    {
      BlockedHeaderFile blocked;
      EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(1));
    }
    const auto log = Log();
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ("google_cloud: get url failed, url=" + TokenUrl() + "?client_id=i" + c.onTheWire +
                  "&client_secret=" + std::string(1 + c.onTheWire.size(), '*') +
                  "&refresh_token=" + std::string(c.onTheWire.size(), '*') + "&grant_type=refresh_token",
              log[2]);
  }
}

TEST_F(OAuthRenewTest, ResetKeepsTheTokenAndItsLifetime) {
  DecideOAuthAccount();
  server.Enqueue(Token("kept-1", 600));
  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  cptest::WriteAccount(kEmail, "", "rt-another-9");
  ORVAGoogleCloudReset();
  EXPECT_STREQ("rt-another-9", gszRefreshToken);
  EXPECT_EQ(nullptr, ghCurl);
  At(300);
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(0));  // the old token is not due yet
  EXPECT_EQ(1u, TokenRequests());
  EXPECT_STREQ("OAuth kept-1", gszAccessToken);
  At(600);
  server.Enqueue(Token("kept-2", 600));
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(0));
  EXPECT_EQ(Grant("rt-another-9"), server.Requests().back().body);
  KeepOutOfLog("rt-another-9");
}

}  // namespace

// Without a server the grant cannot be delivered at all.
TEST(OAuthRenewNoServerTest, RefusedConnectionFailsTheRenewal) {
  client_test::ResetClientState();
  std::snprintf(gszRefreshToken, sizeof gszRefreshToken, "%s", client_test::kRefreshToken.c_str());
  cptest::ClearLog();
  EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(1));
  EXPECT_EQ(std::vector<std::string>{"google_cloud_renew: Renew token failed"}, client_test::Log());
  client_test::ResetClientState();
}
