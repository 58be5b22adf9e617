// The renewal against a third-party token endpoint: python3-oauthlib's refresh-token grant over
// HTTPS with the test run's CA. The library under test carries its own stored client credentials,
// whose secret holds the characters a form decoder changes; the endpoint knows that client and one
// live refresh token, and writes down every request it answered.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "support/local_service_process.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/test_env.h"
#include "support/test_pki.h"

namespace {

const std::string kClientId = CPTEST_OAUTHLIB_CLIENT_ID;
const std::string kClientSecret = CPTEST_OAUTHLIB_CLIENT_SECRET;
const std::string kEscapedClientSecret = "s%2Bcr%252Ft%26k%3Dy/9%20z";  // as the renewal sends it
const std::string kEmail = "oauth-user@example.com";
const std::string kRenewed = "google_cloud_renew: The service issued a new refresh token";

std::vector<std::string> Log() { return cptest::WithoutLineNumbers(cptest::LogTexts()); }

// One request as the endpoint wrote it down.
struct Entry {
  std::string path;
  std::string body;           // the bytes that arrived
  bool authorization = true;  // whether an Authorization header came along
  std::string seen;           // the refresh token oauthlib decoded ("" when it stopped earlier)
  int status = 0;
  std::string error;        // the reply's "error"
  std::string accessToken;  // the reply's "access_token"
  std::string issued;       // the reply's "refresh_token"
};

std::string StringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

struct EndpointOptions {
  std::string refreshToken;  // the one live refresh token
  bool rotate = false;
  std::string issuedStyle = "default";  // oauthlib's own tokens, or "special" (+%&=/ inside)
  std::string clientSecret = kClientSecret;
};

class OAuthlibEndpoint {
 public:
  bool Start(const EndpointOptions& options) {
    std::vector<std::string> args{CPTEST_OAUTHLIB_ENDPOINT,
                                  "--port",
                                  std::to_string(CPTEST_OAUTHLIB_PORT),
                                  "--cert",
                                  cptest::PkiDir() + "/server.pem",
                                  "--key",
                                  cptest::PkiDir() + "/server.key",
                                  "--client-id",
                                  kClientId,
                                  "--client-secret",
                                  options.clientSecret,
                                  "--refresh-token",
                                  options.refreshToken,
                                  "--issued-style",
                                  options.issuedStyle,
                                  "--journal",
                                  dir_.File("journal")};
    if (options.rotate) args.push_back("--rotate");
    return process_.Start(args);
  }
  std::string Stderr() const { return process_.Stderr(); }

  std::vector<Entry> Journal() const {
    std::vector<Entry> entries;
    std::istringstream lines(cptest::ReadFile(dir_.File("journal")));
    for (std::string line; std::getline(lines, line);) {
      cJSON* record = cJSON_Parse(line.c_str());
      cJSON* reply = cJSON_Parse(StringMember(record, "reply").c_str());
      Entry entry;
      entry.path = StringMember(record, "path");
      entry.body = StringMember(record, "body");
      entry.authorization = !cJSON_IsNull(cJSON_GetObjectItem(record, "authorization"));
      entry.seen = StringMember(record, "seen");
      const cJSON* status = cJSON_GetObjectItem(record, "status");
      entry.status = cJSON_IsNumber(status) ? status->valueint : 0;
      entry.error = StringMember(reply, "error");
      entry.accessToken = StringMember(reply, "access_token");
      entry.issued = StringMember(reply, "refresh_token");
      cJSON_Delete(reply);
      cJSON_Delete(record);
      entries.push_back(entry);
    }
    return entries;
  }

 private:
  cptest::TempDir dir_;
  cptest::LocalServiceProcess process_{CPTEST_OAUTHLIB_PYTHON, dir_.path(), true};
};

std::string Grant(const std::string& wireRefreshToken) {
  return "client_id=" + kClientId + "&client_secret=" + kEscapedClientSecret + "&refresh_token=" + wireRefreshToken +
         "&grant_type=refresh_token";
}

class OAuthlibRenewTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetState(); }
  void TearDown() override {
    for (const auto& line : cptest::LogTexts()) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << "a secret reached the log: " << line;
      }
    }
    ResetState();
    cptest::RemoveAccount();
  }
  void ResetState() {
    ORVACurlReset();
    ORVACurlCleanTmpFile();
    std::memset(gszAccessToken, 0, sizeof gszAccessToken);
    std::memset(gszRefreshToken, 0, sizeof gszRefreshToken);
    gbOauth = 0;
    gParamGCPHeader = nullptr;
    cptest::ClearLog();
  }
  // The account registered on the device, decided as a connector does at start.
  void DecideOAuthAccount(const std::string& refreshToken) {
    cptest::WriteAccount(kEmail, "", refreshToken);
    ASSERT_EQ(0, ORVAGoogleCloudDecideHeader());
    ASSERT_EQ(refreshToken, gszRefreshToken);
    secrets_.push_back(refreshToken);
  }
  void StartEndpoint(OAuthlibEndpoint* endpoint, const EndpointOptions& options) {
    ASSERT_TRUE(endpoint->Start(options)) << endpoint->Stderr();
  }
  void KeepOutOfLog(const std::string& secret) { secrets_.push_back(secret); }

 private:
  std::vector<std::string> secrets_{kClientSecret, kEscapedClientSecret, "s+cr", "s%2Bcr"};
};

TEST_F(OAuthlibRenewTest, RenewalIsAcceptedAndItsTokenInstalled) {
  const std::string refreshToken = "rt-oauthlib/Zq8v.K_3~";  // sent byte for byte
  OAuthlibEndpoint endpoint;
  StartEndpoint(&endpoint, {refreshToken});
  DecideOAuthAccount(refreshToken);

  ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
  auto journal = endpoint.Journal();
  ASSERT_EQ(1u, journal.size());
  EXPECT_EQ("/o/oauth2/token", journal[0].path);
  EXPECT_EQ(Grant(refreshToken), journal[0].body);
  EXPECT_FALSE(journal[0].authorization);  // the client's credentials are in the body
  EXPECT_EQ(200, journal[0].status);
  ASSERT_FALSE(journal[0].accessToken.empty());
  EXPECT_EQ("OAuth " + journal[0].accessToken, gszAccessToken);
  // Without rotation oauthlib hands the same refresh token back: nothing new to take or tell.
  EXPECT_EQ(refreshToken, journal[0].issued);
  EXPECT_EQ(refreshToken, gszRefreshToken);
  EXPECT_EQ(std::vector<std::string>{}, Log());
  KeepOutOfLog(journal[0].accessToken);

  // The reply's lifetime (an hour) holds: an unforced renewal asks nothing.
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(0));
  EXPECT_EQ(1u, endpoint.Journal().size());
}

TEST_F(OAuthlibRenewTest, RotatedRefreshTokensAreSentByTheNextRenewal) {
  struct Case {
    const char* label;
    const char* issuedStyle;
  };
  const Case cases[] = {{"oauthlib's own tokens", "default"}, {"tokens holding + % & = /", "special"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResetState();
    const std::string first = "rt-first-7Kq";
    OAuthlibEndpoint endpoint;
    StartEndpoint(&endpoint, {first, true, c.issuedStyle});
    DecideOAuthAccount(first);

    std::vector<std::string> log;
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE("renewal " + std::to_string(i + 1));
      const std::string sent = gszRefreshToken;
      ASSERT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
      const auto journal = endpoint.Journal();
      ASSERT_EQ(static_cast<size_t>(i + 1), journal.size());
      const Entry& entry = journal.back();
      EXPECT_EQ(200, entry.status);
      // What oauthlib decoded is the token the renewal before received, byte for byte.
      EXPECT_EQ(sent, entry.seen);
      EXPECT_EQ(i == 0 ? first : journal[i - 1].issued, entry.seen);
      ASSERT_FALSE(entry.issued.empty());
      EXPECT_NE(sent, entry.issued);
      EXPECT_EQ(entry.issued, gszRefreshToken);
      EXPECT_EQ("OAuth " + entry.accessToken, gszAccessToken);
      KeepOutOfLog(entry.issued);
      KeepOutOfLog(entry.accessToken);
      log.push_back(kRenewed);
    }
    EXPECT_EQ(log, Log());

    // The endpoint revoked each token it replaced: sending the first one again, as a library that
    // kept it would, locks the account out.
    cptest::ClearLog();
    std::snprintf(gszRefreshToken, sizeof gszRefreshToken, "%s", first.c_str());
    EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(1));
    EXPECT_EQ("invalid_grant", endpoint.Journal().back().error);
    EXPECT_EQ(first, gszRefreshToken);
  }
}

TEST_F(OAuthlibRenewTest, ValuesAFormDecoderWouldChangeArriveIntact) {
  struct Case {
    const char* label;
    std::string refreshToken;
    std::string onTheWire;
  };
  const Case cases[] = {
      {"form characters and /", "r+t%2F&x=y/z", "r%2Bt%252F%26x%3Dy/z"},
      {"space, tab, DEL and UTF-8", "r t\tq\x7f\xc3\xa9", "r%20t%09q%7F%C3%A9"},
      // oauthlib accepts these unescaped; it refuses []^`{|}#"<>\ as not form-encoded.
      {"printable ASCII a decoder keeps", "a!$'()*,:;?@~-._/Z", "a!$'()*,:;?@~-._/Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResetState();
    OAuthlibEndpoint endpoint;
    StartEndpoint(&endpoint, {c.refreshToken});
    // Set as a record of the device may hold it (the stand-in's file trims blanks at the ends).
    DecideOAuthAccount("rt-before-the-case");
    std::snprintf(gszRefreshToken, sizeof gszRefreshToken, "%s", c.refreshToken.c_str());
    KeepOutOfLog(c.refreshToken);
    KeepOutOfLog(c.onTheWire);

    EXPECT_EQ(0, ORVAGoogleCloudOAuthRenewToken(1));
    const auto journal = endpoint.Journal();
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(Grant(c.onTheWire), journal[0].body);
    EXPECT_EQ(c.refreshToken, journal[0].seen);
    EXPECT_EQ(200, journal[0].status);
    EXPECT_EQ("OAuth " + journal[0].accessToken, gszAccessToken);
    EXPECT_EQ(std::vector<std::string>{}, Log());
  }
}

TEST_F(OAuthlibRenewTest, RefusalsFailWithTheirLinesAndKeepTheTokens) {
  struct Case {
    const char* label;
    EndpointOptions endpoint;
    int status;
    const char* error;
  };
  const std::string refreshToken = "rt-refused-4Lw";
  const Case cases[] = {
      {"refresh token unknown to the endpoint", {"rt-another-one"}, 400, "invalid_grant"},
      {"the endpoint expects another client secret",
       {refreshToken, false, "default", "another-secret"},
       401,
       "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResetState();
    OAuthlibEndpoint endpoint;
    StartEndpoint(&endpoint, c.endpoint);
    DecideOAuthAccount(refreshToken);
    std::snprintf(gszAccessToken, sizeof gszAccessToken, "%s", "OAuth earlier-access");

    EXPECT_EQ(-1, ORVAGoogleCloudOAuthRenewToken(1));
    const auto journal = endpoint.Journal();
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(c.status, journal[0].status);
    EXPECT_EQ(c.error, journal[0].error);
    // oauthlib states no description, so the line says only that no token came.
    EXPECT_EQ((std::vector<std::string>{"cloud_curl: curl reponse status code=" + std::to_string(c.status),
                                        "google_cloud_renew: Can't find access_token"}),
              Log());
    EXPECT_STREQ("OAuth earlier-access", gszAccessToken);
    EXPECT_EQ(refreshToken, gszRefreshToken);
  }
}

}  // namespace
