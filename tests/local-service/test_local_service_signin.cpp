// Signing in to the local service: the password login, the token endpoint, the credentials every
// service call needs, and how tokens change over time.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/local_service_fixture.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- Signing in --------------------------------------------------------------------------------

TEST(LocalServiceLogin, AnswersKnownAccountsWithTokenLinesAndOthersWithBadAuthentication) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  // Each row carries its label into the failure message, since the rows share one loop and the
  // line number alone would not name the case.
  struct Case {
    const char* what;
    std::string form;
    bool accepted;
  };
  // The escaped row decodes to p@ss w&rd+=%, so the wrong password differs only by its missing
  // last character. Sent unescaped, the same password breaks at its "&": the Passwd field ends
  // after "p@ss w" and the rest is read as another field, which is why that row is refused.
  const Case kCases[] = {
      {"escaped e-mail and password", LoginForm("alice@example.com", kAlicePassword), true},
      {"e-mail in other letter case", LoginForm("ALICE@Example.com", kAlicePassword), true},
      {"blank sent as \"+\", as HTML forms do",
       "accountType=HOSTED_OR_GOOGLE&Email=alice%40example.com&Passwd=p%40ss+w%26rd%2B%3D%25&service=cloudprint", true},
      {"wrong password", LoginForm("alice@example.com", "p@ss w&rd+="), false},
      {"password sent unescaped",
       "accountType=HOSTED_OR_GOOGLE&Email=alice%40example.com&Passwd=" + std::string(kAlicePassword) +
           "&service=cloudprint&source=x",
       false},
      {"unknown account", LoginForm("carol@example.com", kAlicePassword), false},
      {"OAuth account with no password", LoginForm("oauth@example.com", ""), false},
      {"another service", LoginForm("alice@example.com", kAlicePassword, "mail"), false},
      {"no fields", "", false},
  };
  for (const Case& c : kCases) {
    const Response reply = client.Post(service.Url("/accounts/ClientLogin"), c.form);
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200) << c.what;
      const std::string sid = LoginLine(reply.body, "SID"), lsid = LoginLine(reply.body, "LSID"),
                        auth = LoginLine(reply.body, "Auth");
      // The whole body is rebuilt from the three values that were read out of it, so a changed
      // order, an extra line or a missing final newline fails here.
      EXPECT_EQ(reply.body, "SID=" + sid + "\nLSID=" + lsid + "\nAuth=" + auth + "\n") << c.what;
      // Needed beside the comparison above: a body with three empty values would rebuild to itself
      // and pass.
      EXPECT_FALSE(sid.empty() || lsid.empty() || auth.empty()) << c.what;
      EXPECT_NE(sid, auth);
    } else {
      EXPECT_EQ(reply.status, 403) << c.what;
      // The refused rows all expect these same bytes, so the reply does not tell a wrong password
      // from an unknown account or another service.
      EXPECT_EQ(reply.body, "Error=BadAuthentication\n") << c.what;
    }
  }
}

TEST(LocalServiceToken, GrantsKnownClientAndRefreshTokenOnly) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  struct Case {
    const char* what;
    std::string form;
    long status;
    const char* error;
  };
  // A client that cannot be identified gets 401, a request that is itself at fault gets 400. The
  // last row has neither client nor grant type and still expects invalid_request, so missing
  // fields are reported ahead of a bad client or an unsupported grant.
  const Case kCases[] = {
      {"known client and token", GrantForm(kClientId, kClientSecret, kRefreshToken), 200, ""},
      {"unknown refresh token", GrantForm(kClientId, kClientSecret, "rt-unknown"), 400, "invalid_grant"},
      {"wrong client secret", GrantForm(kClientId, "wrong-secret", kRefreshToken), 401, "invalid_client"},
      {"unknown client", GrantForm("other.apps.example", kClientSecret, kRefreshToken), 401, "invalid_client"},
      {"another grant", GrantForm(kClientId, kClientSecret, kRefreshToken, "authorization_code"), 400,
       "unsupported_grant_type"},
      {"no refresh token",
       "client_id=" + std::string(kClientId) + "&client_secret=" + kClientSecret + "&grant_type=refresh_token", 400,
       "invalid_request"},
      {"no fields", "", 400, "invalid_request"},
  };
  for (const Case& c : kCases) {
    const Response reply = client.Post(service.Url("/o/oauth2/token"), c.form);
    EXPECT_EQ(reply.status, c.status) << c.what;
    Json body = Parse(reply);
    // Stops the test when the body is not JSON, because the checks below read members out of it.
    ASSERT_TRUE(body) << c.what << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_FALSE(Str(body.get(), "access_token").empty());
      // The lifetime is in seconds; 3600 is what a service started without knobs answers.
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body.get(), "expires_in")->valueint, 3600);
      EXPECT_EQ(Str(body.get(), "token_type"), "Bearer");
    } else {
      EXPECT_EQ(Str(body.get(), "error"), c.error) << c.what;
      EXPECT_FALSE(Str(body.get(), "error_description").empty()) << c.what;
      // A refusal must not carry a token beside its error, whatever the reason for it.
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body.get(), "access_token"), nullptr) << c.what;
    }
  }
}

TEST(LocalServiceAuthorization, ServiceCallsWithoutAValidCredentialAreRefused) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string auth = SignIn(client, service, "alice@example.com", kAlicePassword);
  const std::string access = AccessToken(client, service);
  // A real job id is fetched first, so that the calls below name a job that exists and their
  // refusal can only come from the credential.
  const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", PasswordHeaders(auth)));
  ASSERT_EQ(jobs.size(), 1u);
  const std::string jobId = jobs[0].id;

  struct Credential {
    const char* what;
    std::vector<std::string> headers;
  };
  // Some rows hold a genuine token presented the wrong way: without its second header, under
  // another scheme, or as the other kind of token. They show that the token's value alone is not
  // enough.
  const Credential kRefused[] = {
      {"none", {}},
      {"unknown login token", PasswordHeaders("0123abcd")},
      {"login token without the proxy header", {"Authorization: GoogleLogin auth=" + auth}},
      {"login token under another scheme", {"X-CloudPrint-Proxy: Orvanta", "Authorization: Bearer " + auth}},
      {"unknown access token", OAuthHeaders("0123abcd")},
      {"access token as a login token", PasswordHeaders(access)},
      {"empty OAuth credential", {"Authorization: OAuth "}},
  };
  const std::string kCalls[] = {"/cloudprint/search", "/cloudprint/fetch", "/cloudprint/control",
                                "/cloudprint/submit", "/cloudprint/jobs",  "/cloudprint/download/" + jobId};
  // Each call is tried with each credential, 6 times 7 or 42 requests, so a call that skips the
  // check is named together with the credential it let in.
  for (const std::string& call : kCalls) {
    for (const Credential& c : kRefused) {
      const Response reply = client.Post(service.Url(call), "printerid=alice-1&jobid=" + jobId, c.headers);
      EXPECT_EQ(reply.status, 403) << call << " with " << c.what;
      EXPECT_EQ(Success(reply), 0) << call << " with " << c.what;
      // The parsed reply is a temporary that lives until the end of this statement, long enough
      // for its message to be read.
      EXPECT_FALSE(Str(Parse(reply).get(), "message").empty()) << call << " with " << c.what;
    }
  }
  // The same calls go through with the right credentials; an OAuth account needs no proxy header.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(auth)).status, 200);
  // This goes through the same call as the line before it, so both kinds of account are shown to
  // be accepted where the rows above were refused.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access)).status, 200);
}
// ---- Tokens over time ---------------------------------------------------------------------------

TEST(LocalServiceTokens, LoginTokenIsReplacedEveryNthCallAndOnlyTheNewestIsHonoured) {
  Knobs knobs;
  // With 2, each second counted call of a session hands out a new token. The numbers in the
  // comments below follow that count.
  knobs.rotateEvery = 2;
  Service service(knobs);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string first = SignIn(client, service, "alice@example.com", kAlicePassword);
  const std::vector<JobView> jobs =
      Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", PasswordHeaders(first)));
  ASSERT_EQ(jobs.size(), 1u);
  // Kept because the same link is tried again after the token has been replaced.
  const std::string fileUrl = jobs[0].fileUrl;
  // That fetch was call 1. A download never hands out a token, since its caller does not look.
  Response reply = client.Get(fileUrl, PasswordHeaders(first));
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.HasHeader("Update-Client-Auth"));

  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(first));  // call 2
  EXPECT_EQ(reply.status, 200);
  const std::string second = reply.Header("Update-Client-Auth");
  // The new token arrives with this search, so the download before it was not counted: as call 3
  // the search would have carried no header. The test stops here if there is none, since the rest
  // needs it.
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);

  // The old token is refused from the very next call on; there is no time in which both work.
  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(first));
  EXPECT_EQ(reply.status, 403) << "the replaced token must no longer work";
  // The download checks the token too, so a link handed out earlier does not outlive the token it
  // was fetched with.
  EXPECT_EQ(client.Get(fileUrl, PasswordHeaders(first)).status, 403);

  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(second));  // call 3
  EXPECT_EQ(reply.status, 200);
  // The two refused requests above did not move the count: this is call 3, which hands out
  // nothing, and the next is call 4, which does.
  EXPECT_FALSE(reply.HasHeader("Update-Client-Auth"));
  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(second));  // call 4
  const std::string third = reply.Header("Update-Client-Auth");
  EXPECT_FALSE(third.empty());
  EXPECT_NE(third, second);

  // A second login is a session of its own; OAuth callers never get the header.
  const std::string other = SignIn(client, service, "alice@example.com", kAlicePassword);
  // The token from the first session is used after the second login, to show that signing in again
  // did not replace it.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(third)).status, 200);
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(other)).status, 200);
  const auto oauth = OAuthHeaders(AccessToken(client, service));
  // Three calls are enough to pass the point where a login session with this knob would have been
  // given a new token.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client.Post(service.Url("/cloudprint/search"), "", oauth).HasHeader("Update-Client-Auth"));
  }
}

TEST(LocalServiceTokens, AccessTokenExpiresAfterItsLifetime) {
  Knobs knobs;
  // In seconds, as the expires_in of the grant below shows. The first search has to be made within
  // that second.
  knobs.accessTokenLifetime = 1;
  Service service(knobs);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const Response grant =
      client.Post(service.Url("/o/oauth2/token"), GrantForm(kClientId, kClientSecret, kRefreshToken));
  Json body = Parse(grant);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body.get(), "expires_in")->valueint, 1);
  const auto old = OAuthHeaders(Str(body.get(), "access_token"));
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", old).status, 200);

  // 1300 ms is the lifetime of one second plus 300 ms to spare.
  std::this_thread::sleep_for(milliseconds(1300));
  const Response expired = client.Post(service.Url("/cloudprint/search"), "", old);
  EXPECT_EQ(expired.status, 403);
  // The word is looked for because an unknown token is answered 403 as well; only the message
  // shows that this one was recognised and had run out.
  EXPECT_NE(Str(Parse(expired).get(), "message").find("expired"), std::string::npos) << expired.body;
  // A new grant works straight after, so what expired is the access token and not the account's
  // right to ask for one.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(AccessToken(client, service))).status, 200);
}

// A login session lasts its lifetime, and an account holds a bounded number of them: each login
// past that ends its oldest session, so a client that signs in again and again costs no more.
TEST(LocalServiceTokens, LoginSessionsExpireAndAnAccountHoldsABoundedNumber) {
  Knobs knobs;
  knobs.loginSessionLifetime = 1;
  Service shortLived(knobs);
  ASSERT_TRUE(shortLived.Start()) << shortLived.Stderr();
  {
    Client client(shortLived.CaFile());
    const auto headers = PasswordHeaders(SignIn(client, shortLived, "alice@example.com", kAlicePassword));
    EXPECT_EQ(client.Post(shortLived.Url("/cloudprint/search"), "", headers).status, 200);
    // The search before this wait shows that the session was good, so the refusal after it comes
    // from its age.
    std::this_thread::sleep_for(milliseconds(1300));
    const Response expired = client.Post(shortLived.Url("/cloudprint/search"), "", headers);
    EXPECT_EQ(expired.status, 403);
    EXPECT_EQ(Str(Parse(expired).get(), "message"), "Login session expired");
  }

  // A second service with default knobs, because sessions of one second would run out while the
  // logins below are still being made.
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  // Bob signs in before alice, which makes his the oldest session of all. If the bound were
  // counted over all accounts, his would be the first to go.
  const std::string bob = SignIn(client, service, "bob@example.com", "bob-password");
  std::vector<std::string> alice;
  // One login more than an account may hold: of 101 sessions the newest 100 stay, so alice[0] is
  // ended and alice[1] is the oldest one left.
  for (int i = 0; i < 101; ++i) alice.push_back(SignIn(client, service, "alice@example.com", kAlicePassword));
  const struct {
    const char* what;
    std::string token;
    long status;
  } kCases[] = {
      {"alice's oldest session", alice[0], 403},
      {"alice's second", alice[1], 200},
      {"alice's newest", alice[100], 200},
      {"bob's, an account of its own", bob, 200},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(c.token)).status, c.status) << c.what;
  }
}

}  // namespace
