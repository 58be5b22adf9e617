// Account state, header tables and service requests: which table the account's calls carry, what
// a call puts on the wire, the login token the service refreshes, and what a failed call logs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/client_fixture.h"

using namespace client_test;
using cptest::Reply;

// The core library's string append, interposed: the armed call is made to fail for real, by
// handing the real function no text, so the error triple is the core library's own. Switched to
// another platform's way, the counter that goes with the string is its buffer's capacity instead
// of its length: the interface promises callers nothing about that number.
namespace {
int g_failAppendAt = 0;  // 0: never; n: the n-th call from now on fails
bool g_counterIsCapacity = false;

int AppendKeepingCapacity(char** str, int* capacity, const char* text) {
  const size_t length = *str == nullptr ? 0 : std::strlen(*str);
  const size_t added = std::strlen(text);
  size_t needed = 64;
  while (needed < length + added + 1) needed *= 2;
  if (*str == nullptr || needed > static_cast<size_t>(*capacity)) {
    char* grown = static_cast<char*>(std::realloc(*str, needed));
    if (grown == nullptr) return -1;
    *str = grown;
    *capacity = static_cast<int>(needed);
  }
  std::memcpy(*str + length, text, added + 1);
  return 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int OLIBCStrCat(char** str, int* strSize, const char* text) {
  using Real = int (*)(char**, int*, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "OLIBCStrCat"));
  if (g_failAppendAt > 0 && --g_failAppendAt == 0) return real(str, strSize, nullptr);
  if (g_counterIsCapacity) return AppendKeepingCapacity(str, strSize, text);
  return real(str, strSize, text);
}

namespace {

class AccountRequestTest : public ClientTest {
 protected:
  // One service call with the current table; the reply is taken from the queue.
  int Call(const std::string& path, const ParamPair* params, const Reply& reply = Reply{}) {
    server.Enqueue(reply);
    return ORVAGoogleCloudRequest(ServiceUrl(path).c_str(), params, gParamGCPHeader);
  }
  const ParamPair kNoParams[1] = {{nullptr, nullptr}};
};

// ---- Which table is current ----------------------------------------------------------------

TEST_F(AccountRequestTest, OnlyThePasswordFieldDecidesTheAccountKind) {
  struct Case {
    const char* password;
    std::string refreshToken;
    int oauth;
    std::string refreshAfter;  // gszRefreshToken held "previous" before the decision
  };
  const std::string longest(255, 'r');
  const Case cases[] = {
      {"", "rt-1", 1, "rt-1"},
      {"", "", 1, ""},  // neither: an OAuth account that cannot renew
      {"", longest, 1, longest},
      {"pw", "rt-2", 0, "previous"},  // a password wins over a refresh token, which is not copied
      {"pw", "", 0, "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("password=") + c.password + " refresh=" + c.refreshToken.substr(0, 8));
    std::snprintf(gszRefreshToken, sizeof gszRefreshToken, "previous");
    cptest::WriteAccount("someone@example.com", c.password, c.refreshToken);
    ASSERT_EQ(0, ORVAGoogleCloudDecideHeader());
    EXPECT_EQ(c.oauth, gbOauth);
    EXPECT_EQ(c.oauth ? gOAuthParamGCPHeader : gOldParamGCPHeader, gParamGCPHeader);
    EXPECT_EQ(c.refreshAfter, gszRefreshToken);
  }
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(AccountRequestTest, UnreadableAccountKeepsTheEarlierDecision) {
  DecideOAuthAccount();
  cptest::RemoveAccount();
  EXPECT_EQ(-1, ORVAGoogleCloudDecideHeader());
  EXPECT_EQ(1, gbOauth);
  EXPECT_EQ(gOAuthParamGCPHeader, gParamGCPHeader);
  EXPECT_EQ(kRefreshToken, gszRefreshToken);
  const auto log = Log();
  ASSERT_EQ(1u, log.size());
  // The printer service's error code, file and line close the line.
  EXPECT_TRUE(
      std::regex_match(log[0], std::regex(R"(google_cloud: get google account failed\. \[0x0201 \S+:[0-9]+\])")))
      << log[0];
}

// ---- What a service call sends --------------------------------------------------------------

TEST_F(AccountRequestTest, PasswordAccountCallsCarryTheProxyLineThenTheLoginToken) {
  DecidePasswordAccount();
  std::snprintf(gStrGoogleLogin.szAuth, sizeof gStrGoogleLogin.szAuth, "tok-1");
  const ParamPair params[] = {{"printerid", "p-1"}, {"status", "DONE"}, {nullptr, nullptr}};
  // Before any token was installed the Authorization pair has no value and sends no line; the
  // update after the call installs the token already in the login block.
  ASSERT_EQ(0, Call("control", params));
  ASSERT_EQ(0, Call("control", params));
  const auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  for (const auto& request : requests) {
    EXPECT_EQ("POST /cloudprint/control HTTP/1.1", request.requestLine);
    EXPECT_EQ("printerid=p-1&status=DONE", request.body);
  }
  EXPECT_EQ(std::vector<std::string>{"X-CloudPrint-Proxy: Orvanta"}, OwnHeaderLines(requests[0]));
  EXPECT_EQ((std::vector<std::string>{"X-CloudPrint-Proxy: Orvanta", "Authorization: GoogleLogin auth=tok-1"}),
            OwnHeaderLines(requests[1]));
  EXPECT_EQ(gStrGoogleLogin.szHeader, gOldParamGCPHeader[1].value);
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(AccountRequestTest, OAuthAccountCallsCarryTheAccessTokenAlone) {
  DecideOAuthAccount();
  std::snprintf(gszAccessToken, sizeof gszAccessToken, "OAuth acc-1");
  ASSERT_EQ(0, Call("fetch", kNoParams));
  std::snprintf(gszAccessToken, sizeof gszAccessToken, "OAuth acc-2");  // what a renewal does
  ASSERT_EQ(0, Call("fetch", kNoParams));
  const auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(std::vector<std::string>{"Authorization: OAuth acc-1"}, OwnHeaderLines(requests[0]));
  EXPECT_EQ(std::vector<std::string>{"Authorization: OAuth acc-2"}, OwnHeaderLines(requests[1]));
}

TEST_F(AccountRequestTest, ParameterTableBecomesTheFormBodyUnescapedInTableOrder) {
  struct Case {
    const char* label;
    std::string path;
    std::vector<ParamPair> params;  // without the end pair
    bool nullTable;
    std::string requestLine;
    std::string body;
  };
  const Case cases[] = {
      {"empty table: no query, no body", "list", {}, false, "GET /cloudprint/list HTTP/1.1", ""},
      {"null table is an empty one", "list", {}, true, "GET /cloudprint/list HTTP/1.1", ""},
      {"pairs in order", "submit", {{"a", "1"}, {"b", "2"}}, false, "POST /cloudprint/submit HTTP/1.1", "a=1&b=2"},
      // The URL's own query and every pair travel in the body; the builder adds "?" regardless.
      {"URL with its own query", "search?q=x", {{"a", "1"}}, false, "POST /cloudprint/search HTTP/1.1", "q=x?a=1"},
      {"separators inside a value", "submit", {{"a", "x&b=y"}}, false, "POST /cloudprint/submit HTTP/1.1", "a=x&b=y"},
      {"empty value", "submit", {{"a", ""}, {"b", "2"}}, false, "POST /cloudprint/submit HTTP/1.1", "a=&b=2"},
      {"pair without value left out",
       "submit",
       {{"a", "1"}, {"b", nullptr}, {"c", "3"}},
       false,
       "POST /cloudprint/submit HTTP/1.1",
       "a=1&c=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ORVACurlReset();  // a fresh handle, so a call without a body is a GET
    std::vector<ParamPair> table = c.params;
    table.push_back({nullptr, nullptr});
    const size_t before = server.Requests().size();
    ASSERT_EQ(0, Call(c.path, c.nullTable ? nullptr : table.data()));
    const auto requests = server.Requests();
    ASSERT_EQ(before + 1, requests.size());
    EXPECT_EQ(c.requestLine, requests.back().requestLine);
    EXPECT_EQ(c.body, requests.back().body);
  }
}

TEST_F(AccountRequestTest, ResultIsZeroForAnyStatusAndTheTransferCodeOtherwise) {
  DecidePasswordAccount();
  // An error status still completes the call, and its refreshed token is taken over.
  EXPECT_EQ(0, Call("submit", kNoParams, Reply{500, "", {{"Update-Client-Auth", "after-500"}}, "oops"}));
  EXPECT_STREQ("after-500", gStrGoogleLogin.szAuth);
  EXPECT_EQ(std::vector<std::string>{"cloud_curl: curl reponse status code=500"}, Log());
  cptest::ClearLog();

  // No pin and no name: libcurl's own lookup fails, and the builder adds no line of its own.
  EXPECT_EQ(-6, ORVAGoogleCloudRequest("https://no-such-host.invalid/cloudprint/x", kNoParams, nullptr));
  EXPECT_TRUE(cptest::LogTexts().empty());

  EXPECT_EQ(-1, ORVAGoogleCloudRequest(nullptr, kNoParams, nullptr));
  EXPECT_EQ(std::vector<std::string>{"google_cloud: Bad Parameter!!"}, Log());
  KeepOutOfLog("after-500");
}

// ---- The login token the service refreshes ---------------------------------------------------

TEST_F(AccountRequestTest, UpdateClientAuthIsTakenOverFromTheFirstWellFormedLine) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string authAfter;    // the Auth field after the call
    std::string headerAfter;  // the header value that later calls send
    int updateResult;         // ORVAGoogleCloudLoginAuthUpdate on the same header file
    std::vector<std::string> log;
  };
  const std::string longToken(3000, 't');
  const Case cases[] = {
      {"as sent", {{"Update-Client-Auth", "new-1"}}, "new-1", "GoogleLogin auth=new-1", 0, {}},
      {"small letters", {{"update-client-auth", "new-2"}}, "new-2", "GoogleLogin auth=new-2", 0, {}},
      {"a longer name that begins alike",
       {{"Update-Client-Authority", "new-3"}},
       "new-3",
       "GoogleLogin auth=new-3",
       0,
       {}},
      {"two lines: the first wins",
       {{"Update-Client-Auth", "first-5"}, {"Update-Client-Auth", "second-6"}},
       "first-5",
       "GoogleLogin auth=first-5",
       0,
       {}},
      {"no header: the token in the block is installed again", {}, "old-0", "GoogleLogin auth=old-0", 0, {}},
      // The value is a credential: the line is logged with it hidden, its length kept.
      {"no blank after the colon",
       {{"X-Pad", "1\r\nUpdate-Client-Auth:new-4"}},
       "old-0",
       "GoogleLogin auth=old-0",
       -1,
       {"google_cloud: Bad format, line=Update-Client-Auth:*****"}},
      // A stored value ends at its first CR: the rest cannot reach a later request line.
      {"a CR inside the value",
       {{"Update-Client-Auth", "new-7\rX-Injected: 1"}},
       "new-7",
       "GoogleLogin auth=new-7",
       0,
       {}},
      // An empty value empties the block, but the header value keeps the previous token.
      {"empty value", {{"Update-Client-Auth", ""}}, "", "GoogleLogin auth=old-0", -1, {}},
      {"too long: cut",
       {{"Update-Client-Auth", longToken}},
       longToken.substr(0, 2047),
       ("GoogleLogin auth=" + longToken).substr(0, 2047),
       0,
       {}},
  };
  DecidePasswordAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::snprintf(gStrGoogleLogin.szAuth, sizeof gStrGoogleLogin.szAuth, "old-0");
    ASSERT_EQ(0, Call("prime", kNoParams));  // installs "old-0"
    cptest::ClearLog();
    ASSERT_EQ(0, Call("update", kNoParams, Reply{200, "", c.headers, "{}"}));
    EXPECT_EQ(c.authAfter, gStrGoogleLogin.szAuth);  // every header line ends in CRLF: no CR kept
    EXPECT_EQ(c.log, Log());
    cptest::ClearLog();
    EXPECT_EQ(c.updateResult, ORVAGoogleCloudLoginAuthUpdate());
    EXPECT_EQ(c.log, Log());
    EXPECT_EQ(c.headerAfter, gStrGoogleLogin.szHeader);
    EXPECT_EQ(gStrGoogleLogin.szHeader, gOldParamGCPHeader[1].value);
    ASSERT_EQ(0, Call("next", kNoParams));
    // The transfer cuts a header line at 2047 characters.
    EXPECT_EQ(("Authorization: " + c.headerAfter).substr(0, 2047), OwnHeaderLines(server.Requests().back()).back());
  }
  for (const char* token : {"new-1", "new-2", "new-3", "new-4", "first-5", "second-6", "new-7", "old-0"}) {
    KeepOutOfLog(token);
  }
}

TEST_F(AccountRequestTest, EmptyLoginBlockWithoutUpdateInstallsNothingAndLogsNothing) {
  DecidePasswordAccount();
  ASSERT_EQ(0, Call("x", kNoParams));
  EXPECT_EQ(-1, ORVAGoogleCloudLoginAuthUpdate());
  EXPECT_EQ(nullptr, gOldParamGCPHeader[1].value);
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(AccountRequestTest, LoginTokenGoesToTheFirstAuthorizationPairOfTheCurrentTable) {
  cptest::TempDir dir;
  std::snprintf(gszCurlHeader, sizeof gszCurlHeader, "%s", dir.File("headers").c_str());
  cptest::WriteFile(gszCurlHeader, "HTTP/1.1 200 OK\r\nUpdate-Client-Auth: tok\r\n\r\n");
  struct Case {
    const char* label;
    std::vector<const char*> names;
    int installedAt;  // -1: nowhere, and the update fails
  };
  const Case cases[] = {
      {"capitals throughout", {"AUTHORIZATION"}, 0},
      {"small letters throughout", {"X-Other", "authorization"}, 1},
      {"two pairs: only the first", {"Authorization", "Authorization"}, 0},
      {"13 characters compared", {"Authorization-Extra"}, 0},
      {"a shorter name", {"Auth"}, -1},
      {"empty table", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ParamPair> table;
    for (const char* name : c.names) table.push_back({name, "unset"});
    table.push_back({nullptr, nullptr});
    gParamGCPHeader = table.data();
    EXPECT_EQ(c.installedAt >= 0 ? 0 : -1, ORVAGoogleCloudLoginAuthUpdate());
    for (size_t i = 0; i < c.names.size(); ++i) {
      if (static_cast<int>(i) == c.installedAt) {
        EXPECT_EQ(gStrGoogleLogin.szHeader, table[i].value);
      } else {
        EXPECT_STREQ("unset", table[i].value);
      }
    }
  }
  EXPECT_STREQ("GoogleLogin auth=tok", gStrGoogleLogin.szHeader);

  // A later token changes what the pair sends, not where it points.
  ParamPair table[] = {{"Authorization", nullptr}, {nullptr, nullptr}};
  gParamGCPHeader = table;
  ASSERT_EQ(0, ORVAGoogleCloudLoginAuthUpdate());
  cptest::WriteFile(gszCurlHeader, "HTTP/1.1 200 OK\r\nUpdate-Client-Auth: tok-2\r\n\r\n");
  ASSERT_EQ(0, ORVAGoogleCloudLoginAuthUpdate());
  EXPECT_EQ(gStrGoogleLogin.szHeader, table[0].value);
  EXPECT_STREQ("GoogleLogin auth=tok-2", table[0].value);

  // No current table: nothing is installed anywhere.
  gParamGCPHeader = nullptr;
  EXPECT_EQ(-1, ORVAGoogleCloudLoginAuthUpdate());
  EXPECT_EQ(nullptr, gOldParamGCPHeader[1].value);
  EXPECT_TRUE(cptest::LogTexts().empty());
  gszCurlHeader[0] = '\0';
}

TEST_F(AccountRequestTest, MissingHeaderFileFailsTheUpdate) {
  cptest::TempDir dir;
  std::snprintf(gszCurlHeader, sizeof gszCurlHeader, "%s", dir.File("absent").c_str());
  EXPECT_EQ(-1, ORVAGoogleCloudLoginAuthUpdate());
  EXPECT_EQ(std::vector<std::string>{"google_cloud: fopen failed. (No such file or directory)"}, Log());
  gszCurlHeader[0] = '\0';
}

// A login token must never ride on an OAuth account's calls, whatever the service announces and
// whatever an earlier password account left in the login block.
TEST_F(AccountRequestTest, OAuthTableNeverTakesALoginToken) {
  std::snprintf(gStrGoogleLogin.szAuth, sizeof gStrGoogleLogin.szAuth, "stale-login");
  DecideOAuthAccount();
  std::snprintf(gszAccessToken, sizeof gszAccessToken, "OAuth acc-1");
  ASSERT_EQ(0, Call("a", kNoParams, Reply{200, "", {{"Update-Client-Auth", "announced"}}, "{}"}));
  EXPECT_EQ(-1, ORVAGoogleCloudLoginAuthUpdate());
  ASSERT_EQ(0, Call("b", kNoParams));
  EXPECT_EQ(gszAccessToken, gOAuthParamGCPHeader[0].value);
  EXPECT_EQ("OAuth acc-1", server.Requests().back().Header("Authorization"));
  KeepOutOfLog("stale-login");
  KeepOutOfLog("announced");
}

// ---- What a call that cannot start logs -------------------------------------------------------

TEST_F(AccountRequestTest, EachFailedAppendIsLoggedWhereItHappenedAndNothingIsSent) {
  const ParamPair params[] = {{"a", "1"}, {"b", "2"}, {nullptr, nullptr}};
  // The appends in order: URL, "?", name, "=", value, "&", ...
  std::set<std::string> sites;
  for (int failing = 1; failing <= 6; ++failing) {
    SCOPED_TRACE(failing);
    cptest::ClearLog();
    g_failAppendAt = failing;
    EXPECT_EQ(-1, ORVAGoogleCloudRequest(ServiceUrl("x").c_str(), params, nullptr));
    g_failAppendAt = 0;
    const auto log = cptest::LogTexts();
    ASSERT_EQ(1u, log.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(log[0], match,
                                 std::regex(R"((google_cloud:[0-9]+) string cat failed\.\[0x0101 \S+:[0-9]+\])")))
        << log[0];
    sites.insert(match[1]);
  }
  EXPECT_EQ(6u, sites.size());  // six appends, six lines of the source
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AccountRequestTest, FailedCallLogsTheUrlWithEverySecretValueHidden) {
  struct Case {
    const char* label;
    std::string url;
    std::vector<ParamPair> params;
    std::string logged;  // after "url="
  };
  const std::string base = ServiceUrl("x");
  const Case cases[] = {
      {"the name inside another value does not count",
       base,
       {{"Email", "Passwd=me@example.com"}, {"Passwd", "hunter22"}},
       base + "?Email=Passwd=me@example.com&Passwd=********"},
      {"each secret, and grant_type's value kept",
       base,
       {{"client_id", "id-1"}, {"client_secret", "sec"}, {"refresh_token", "rt-9"}, {"grant_type", "refresh_token"}},
       base + "?client_id=id-1&client_secret=***&refresh_token=****&grant_type=refresh_token"},
      {"every occurrence", base, {{"Passwd", "one"}, {"Passwd", "two22"}}, base + "?Passwd=***&Passwd=*****"},
      {"a value holding a separator is hidden whole",
       base,
       {{"client_secret", "ab&cd=e"}, {"x", "1"}},
       base + "?client_secret=*******&x=1"},
      {"empty value", base, {{"Passwd", ""}, {"x", "1"}}, base + "?Passwd=&x=1"},
      {"the URL's own query", base + "?refresh_token=abc&Passwd=de", {}, base + "?refresh_token=***&Passwd=**"},
      {"a longer name is another parameter", base, {{"Passwdx", "seen"}}, base + "?Passwdx=seen"},
  };
  // The same lines whatever the platform keeps in the string's counter.
  for (const bool counterIsCapacity : {false, true}) {
    g_counterIsCapacity = counterIsCapacity;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (counterIsCapacity ? ", counter is the capacity" : ""));
      BlockedHeaderFile blocked;
      std::vector<ParamPair> table = c.params;
      table.push_back({nullptr, nullptr});
      cptest::ClearLog();
      EXPECT_EQ(-1, ORVAGoogleCloudRequest(c.url.c_str(), table.data(), nullptr));
      const auto log = Log();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ("google_cloud: get url failed, url=" + c.logged, log.back());
    }
  }
  g_counterIsCapacity = false;
  EXPECT_TRUE(server.Requests().empty());
  for (const char* secret : {"hunter22", "rt-9", "two22", "ab&cd=e"}) KeepOutOfLog(secret);
}

}  // namespace
