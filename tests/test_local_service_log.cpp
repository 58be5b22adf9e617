// The local service's log and its end: what it writes per request, and how it stops.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <string.h>

#include "support/local_service_fixture.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- Its log and its end -------------------------------------------------------------------------

TEST(LocalServiceLog, LogsOneLinePerRequestAndNoSecret) {
  Service service;
  const std::string logFile = service.Dir("service.log");
  ASSERT_TRUE(service.Start({"--log", logFile})) << service.Stderr();
  // The password is sought both as it stands and in its escaped form, so a log that copied an
  // encoded form body would be caught too.
  std::vector<std::string> secrets{kAlicePassword, Escape(kAlicePassword), kRefreshToken, kClientSecret};
  {
    Client client(service.CaFile());
    Reply login = client.Post(service.Url("/accounts/ClientLogin"), LoginForm("alice@example.com", kAlicePassword));
    const std::string auth = LoginLine(login.body, "Auth");
    for (const char* name : {"SID", "LSID", "Auth"}) secrets.push_back(LoginLine(login.body, name));
    client.Post(service.Url("/accounts/ClientLogin"), LoginForm("alice@example.com", "wrong-password"));
    const std::string access = AccessToken(client, service);
    secrets.push_back(access);
    client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(auth));
    client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access));
    client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", PasswordHeaders("forged-token"));
  }
  // The log is read only after the stop, because two of the lines counted below, stopping and
  // stopped, are written on the way out.
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(service.Stderr(), "") << "with --log, nothing goes to stderr";

  const std::string log = ReadFile(logFile);
  // Counts overlapping matches too, as each search resumes one character after the last hit. An
  // empty text would match at every position and give size + 1, so an empty console token cannot
  // pass for a single occurrence.
  const auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" /accounts/ClientLogin 200 "), 1u) << log;
  EXPECT_EQ(count(" /accounts/ClientLogin 403 "), 1u) << log;
  EXPECT_EQ(count(" /o/oauth2/token 200 "), 1u) << log;
  EXPECT_EQ(count(" /cloudprint/search 200 "), 2u) << log;
  EXPECT_EQ(count(" /cloudprint/fetch 403 "), 1u) << log;
  // The statuses above add up to the six requests sent: 1 + 1 + 1 + 2 + 1. Counting newlines as
  // well catches any extra line that none of those patterns would match.
  EXPECT_EQ(count("\n"), 6u + 4u) << "one line per request, plus listening, console, stopping, stopped:\n" << log;
  // The console token shows in its one URL line and nowhere else.
  const std::string consoleToken = ReadFile(service.State() + "/console-token").substr(0, 64);
  EXPECT_EQ(count("console: https://127.0.0.1:" + std::to_string(service.port()) + "/?token=" + consoleToken + "\n"),
            1u)
      << log;
  EXPECT_EQ(count(consoleToken), 1u) << log;
  for (const std::string& secret : secrets) {
    // An empty string is found at position 0 of any log, so a sign-in reply that lacked a token
    // fails here rather than as a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret: " << secret << "\n" << log;
  }
}

TEST(LocalServiceStop, StopsCleanlyOnSignalWhileAClientKeepsItsConnection) {
  for (const int signo : {SIGTERM, SIGINT}) {
    Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    Client client(service.CaFile());
    ASSERT_EQ(client.Post(service.Url("/cloudprint/search"), "").status, 403);  // its connection stays open
    const auto start = steady_clock::now();
    EXPECT_EQ(service.Stop(signo), 0) << strsignal(signo) << ": " << service.Stderr();
    // The idle connection held by the client must not delay the stop, hence a time limit as well
    // as an exit status.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4)) << strsignal(signo);
    EXPECT_FALSE(cptest::FileExists(service.ReadyFile())) << strsignal(signo);
    EXPECT_NE(service.Stderr().find("stopped"), std::string::npos) << service.Stderr();
    // A new client has no connection to reuse, so its request must connect afresh and shows that
    // nothing listens on the port.
    Client late(service.CaFile());
    EXPECT_EQ(late.Get(service.Url("/cloudprint/search")).code, CURLE_COULDNT_CONNECT) << strsignal(signo);
  }
}

}  // namespace
