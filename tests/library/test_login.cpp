// The password login: the form it posts, the tokens it takes from the reply, where it installs
// the Authorization value, and what it keeps between logins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client_fixture.h"

using namespace client_test;
using cptest::Reply;

namespace {

// Logs in with an email and password against a local server and follows the values through the
// client's globals. The escaped account goes into strLoginParam, which is posted as the form; the
// reply's lines fill gStrGoogleLogin, and its szHeader is built from the Auth value. If a password
// account was decided beforehand, the header table gOldParamGCPHeader points at szHeader, so
// service calls send the token. The escaped values stay in strLoginParam until another login
// replaces them or ORVAGoogleCloudLoginReset releases them.
std::string LoginForm(const std::string& escapedEmail, const std::string& escapedPassword) {
  return "accountType=HOSTED_OR_GOOGLE&Email=" + escapedEmail + "&Passwd=" + escapedPassword +
         "&service=cloudprint&source=Orvanta-CloudPrintProxy-001";
}

class LoginTest : public ClientTest {
 protected:
  // Queues the reply first, because the login is answered before it returns. The result is handed
  // back unchecked so that tests can also expect a failure, and null or empty arguments reach the
  // login as they are.
  int LogIn(const std::string& replyBody, const char* email = kEmail.c_str(), const char* password = kPassword.c_str(),
            int status = 200) {
    server.Enqueue(Reply{status, "", {}, replyBody});
    return ORVAGoogleCloudLogin(email, password);
  }
};

TEST_F(LoginTest, PostsTheEscapedAccountAndInstallsTheToken) {
  DecidePasswordAccount();
  ASSERT_EQ(0, LogIn("SID=sid-1\nLSID=lsid-1\nAuth=auth-1\n"));
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST /accounts/ClientLogin HTTP/1.1", requests[0].requestLine);
  EXPECT_EQ("login.cloudprint.test:" + Port(), requests[0].Header("Host"));
  EXPECT_EQ(LoginForm(kEscapedEmail, kEscapedPassword), requests[0].body);
  EXPECT_TRUE(OwnHeaderLines(requests[0]).empty());  // no proxy line, no Authorization

  EXPECT_STREQ("sid-1", gStrGoogleLogin.szSID);
  EXPECT_STREQ("lsid-1", gStrGoogleLogin.szLSID);
  EXPECT_STREQ("auth-1", gStrGoogleLogin.szAuth);
  EXPECT_STREQ("GoogleLogin auth=auth-1", gStrGoogleLogin.szHeader);
  // This compares addresses, not text: the table points into the token block, so a later login
  // changes what is sent without touching the table.
  EXPECT_EQ(gStrGoogleLogin.szHeader, gOldParamGCPHeader[1].value);
  EXPECT_FALSE(cptest::FileExists(gszCurlBody));
  EXPECT_TRUE(cptest::LogTexts().empty());

  // The next service call carries the token.
  const ParamPair params[] = {{"printerid", "p1"}, {nullptr, nullptr}};
  ASSERT_EQ(0, ORVAGoogleCloudRequest(ServiceUrl("fetch").c_str(), params, gParamGCPHeader));
  EXPECT_EQ((std::vector<std::string>{"X-CloudPrint-Proxy: Orvanta", "Authorization: GoogleLogin auth=auth-1"}),
            OwnHeaderLines(server.Requests().back()));
  KeepOutOfLog("auth-1");
}

TEST_F(LoginTest, WithoutBothArgumentsTheRegisteredAccountSignsIn) {
  cptest::WriteAccount("reg@example.com", "reg pass", "");
  struct Case {
    const char* email;
    const char* password;
  };
  // One missing or empty argument is enough to drop the other too. An email without a password is
  // not combined with the registered password; the whole registered account is used, escaped like
  // a given one.
  const Case cases[] = {
      {kEmail.c_str(), nullptr}, {kEmail.c_str(), ""}, {nullptr, kPassword.c_str()},
      {"", kPassword.c_str()},   {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, LogIn("Auth=a\n", c.email, c.password));
    EXPECT_EQ(LoginForm("reg%40example.com", "reg%20pass"), server.Requests().back().body);
  }
  KeepOutOfLog("reg pass");
  KeepOutOfLog("reg%20pass");
}

TEST_F(LoginTest, ReplyLinesFillTheTokenBlock) {
  const std::string longAuth(3000, 'a');
  struct Case {
    const char* label;
    std::string reply;
    int result;
    std::string sid, lsid, auth;
  };
  // A login succeeds only if a non-empty Auth value was stored; SID and LSID may be missing.
  // Values are cut to 2047 characters, so 3000 letters leave the first 2047. The reply with a NUL
  // is given its length, 15, because a plain C string would end at the NUL and lose the tail.
  const Case cases[] = {
      {"all three", "SID=s\nLSID=l\nAuth=t\n", 0, "s", "l", "t"},
      {"other lines ignored", "Error=None\nAuth=t\nInfo=x\n", 0, "", "", "t"},
      {"the later Auth wins", "Auth=first\nSID=s\nAuth=second\n", 0, "s", "", "second"},
      {"last line without newline", "SID=s\nAuth=last", 0, "s", "", "last"},
      // One trailing CR is taken off every stored value: the Auth value goes into a header line.
      {"CRLF line ends", "SID=s\r\nLSID=l\r\nAuth=t\r\n", 0, "s", "l", "t"},
      // A value ends at its first CR or LF wherever it stands, not only at the line's end.
      {"a CR before a NUL", std::string("Auth=abc\r\0tail\n", 15), 0, "", "", "abc"},
      {"a CR inside the line", "SID=s1\rSID=s2\nLSID=l\r \nAuth=t\rAuth=u\n", 0, "s1", "l", "t"},
      {"a CR at the start empties it", "Auth=\rabc\n", -1, "", "", ""},
      {"prefixes are case-sensitive", "auth=t\nsid=s\n", -1, "", "", ""},
      {"an empty Auth", "SID=s\nAuth=\n", -1, "s", "", ""},
      {"an empty reply", "", -1, "", "", ""},
      {"too long: cut to the field", "Auth=" + longAuth + "\n", 0, "", "", longAuth.substr(0, 2047)},
  };
  DecidePasswordAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A leftover from an earlier login. Cases that expect an empty SID pass only if the block is
    // cleared before the reply's lines are stored.
    std::snprintf(gStrGoogleLogin.szSID, sizeof gStrGoogleLogin.szSID, "from-before");
    cptest::ClearLog();
    EXPECT_EQ(c.result, LogIn(c.reply));
    EXPECT_EQ(c.sid, gStrGoogleLogin.szSID);
    EXPECT_EQ(c.lsid, gStrGoogleLogin.szLSID);
    EXPECT_EQ(c.auth, gStrGoogleLogin.szAuth);
    EXPECT_FALSE(cptest::FileExists(gszCurlBody));
    if (c.result == 0) {
      // The header is cut to 2047 characters as a whole. Its fixed start takes 17 of them, so the
      // longest token keeps 2030 in the header although szAuth holds 2047.
      EXPECT_EQ(("GoogleLogin auth=" + c.auth).substr(0, 2047), gStrGoogleLogin.szHeader);
      EXPECT_TRUE(cptest::LogTexts().empty());
    } else {
      // The installed value points into the cleared block: an earlier token is not sent again.
      EXPECT_STREQ("", gStrGoogleLogin.szHeader);
      EXPECT_EQ(std::vector<std::string>{"google_cloud_login: login response failed"}, Log());
    }
  }
}

TEST_F(LoginTest, ErrorStatusIsJudgedByTheBodyAlone) {
  DecidePasswordAccount();
  EXPECT_EQ(-1, LogIn("Error=WrongPassword\n", kEmail.c_str(), kPassword.c_str(), 403));
  EXPECT_EQ((std::vector<std::string>{"cloud_curl: curl reponse status code=403",
                                      "google_cloud_login: login response failed"}),
            Log());
  cptest::ClearLog();
  // The status adds a log line but does not decide the result: 403 fails above because its body
  // has no Auth line, and 401 succeeds here because its body has one.
  EXPECT_EQ(0, LogIn("Auth=despite-401\n", kEmail.c_str(), kPassword.c_str(), 401));
  EXPECT_STREQ("despite-401", gStrGoogleLogin.szAuth);
  KeepOutOfLog("despite-401");
}

TEST_F(LoginTest, WithoutAnAuthorizationPairTheTokenStaysInTheBlockOnly) {
  // No account decided yet: no current table.
  ASSERT_EQ(0, LogIn("Auth=t-1\n"));
  EXPECT_STREQ("GoogleLogin auth=t-1", gStrGoogleLogin.szHeader);
  // With no account decided there is no table to install the value in, so the old table's slot
  // stays null although the login succeeded.
  EXPECT_EQ(nullptr, gOldParamGCPHeader[1].value);

  // An OAuth account keeps sending its access token, even when a login is made for it.
  DecideOAuthAccount();
  ASSERT_EQ(0, LogIn("Auth=t-2\n"));
  // Again an address comparison: the OAuth table still points at the access token, and the login's
  // own token is kept in the block without being sent.
  EXPECT_EQ(gszAccessToken, gOAuthParamGCPHeader[0].value);
  EXPECT_TRUE(cptest::LogTexts().empty());
  KeepOutOfLog("t-1");
  KeepOutOfLog("t-2");
}

TEST_F(LoginTest, EscapedValuesStayUntilResetAndOnlyTheLatestLoginsAreKept) {
  ORVAGoogleCloudLoginReset();  // before any login: nothing to release
  EXPECT_EQ(nullptr, strLoginParam[1].value);
  ASSERT_EQ(0, LogIn("Auth=a\n", "first@example.com", "first pass"));
  EXPECT_STREQ("first%40example.com", strLoginParam[1].value);
  ASSERT_EQ(0, LogIn("Auth=a\n"));
  // The second login replaces the values of the first in the same slots; slot 1 is the email and
  // slot 2 the password.
  EXPECT_EQ(kEscapedEmail, strLoginParam[1].value);
  EXPECT_EQ(kEscapedPassword, strLoginParam[2].value);
  EXPECT_EQ(LoginForm(kEscapedEmail, kEscapedPassword), server.Requests().back().body);
  // The fixed pairs are untouched.
  EXPECT_STREQ("HOSTED_OR_GOOGLE", strLoginParam[0].value);
  EXPECT_STREQ("Orvanta-CloudPrintProxy-001", strLoginParam[4].value);
  EXPECT_EQ(nullptr, strLoginParam[5].name);

  ORVAGoogleCloudLoginReset();
  // Released slots are set back to null, which is what lets the second release below find nothing
  // to do.
  EXPECT_EQ(nullptr, strLoginParam[1].value);
  EXPECT_EQ(nullptr, strLoginParam[2].value);
  ORVAGoogleCloudLoginReset();  // a second release does nothing
  EXPECT_EQ(nullptr, strLoginParam[2].value);
  KeepOutOfLog("first pass");
  KeepOutOfLog("first%20pass");
}

TEST_F(LoginTest, NoRegisteredAccountFailsBeforeAnyRequest) {
  // Puts a token and a form in place first, so that the checks below can show that the failed
  // login leaves both alone.
  ASSERT_EQ(0, LogIn("Auth=kept\n"));
  cptest::RemoveAccount();
  EXPECT_EQ(-1, ORVAGoogleCloudLogin(nullptr, nullptr));
  EXPECT_EQ(std::vector<std::string>{"google_cloud_login: get google account failed"}, Log());
  // Still just the first login's request: the account is looked up before anything is sent.
  EXPECT_EQ(1u, server.Requests().size());
  EXPECT_STREQ("kept", gStrGoogleLogin.szAuth);
  EXPECT_EQ(kEscapedEmail, strLoginParam[1].value);  // the table of the earlier login stays
  KeepOutOfLog("kept");
}

TEST_F(LoginTest, LoginThatCannotBeSentLogsTheFormWithThePasswordHidden) {
  DecidePasswordAccount();
  ASSERT_EQ(0, LogIn("Auth=before\n"));
  cptest::ClearLog();
  {
    // Sending is blocked only while this object lives. The login is called directly, since a reply
    // queued by LogIn would never be fetched.
    BlockedHeaderFile blocked;
    EXPECT_EQ(-1, ORVAGoogleCloudLogin(kEmail.c_str(), kPassword.c_str()));
  }
  const auto log = Log();
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ("cloud_curl: prepare header failed", log[1]);
  // There is one star for each character of the escaped password, because the masked text is the
  // form as it would have been sent.
  EXPECT_EQ("google_cloud: get url failed, url=" + LoginUrl() + "?" +
                LoginForm(kEscapedEmail, std::string(kEscapedPassword.size(), '*')),
            log[2]);
  EXPECT_EQ("google_cloud_login: Google Login failed", log[3]);
  // A login that gets no reply keeps the earlier token, unlike one whose reply has no Auth value,
  // which clears the block.
  EXPECT_STREQ("before", gStrGoogleLogin.szAuth);  // the block stays as it was
  // Only the logged copy is masked; the table still holds the real escaped password.
  EXPECT_EQ(kEscapedPassword, strLoginParam[2].value);
  KeepOutOfLog("before");
}

}  // namespace
