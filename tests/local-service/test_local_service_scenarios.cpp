// The local service's faults on demand, as a client on the wire meets them: armed through the
// console's API (with its token and origin checks) or at start, shown while armed, marked on the
// requests they fire on, and gone when spent or disarmed.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/local_service_fixture.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture

std::vector<std::string> Marks(const ConsoleState& state) {
  std::vector<std::string> marks;
  for (const auto& r : state.requests) {
    if (r.count("scenario") != 0) marks.push_back(r.at("path") + " " + r.at("status") + " " + r.at("scenario"));
  }
  return marks;
}

TEST(LocalServiceScenarios, ArmedOnlyWithTheConsoleTokenFromItsOwnOriginAndOnlyWhenWellFormed) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string token = ConsoleToken(service);
  const auto cookie = ConsoleCookie(token);
  Client client(service.CaFile());
  const std::string arm = service.Url("/console/api/scenarios");
  const std::string spec = "kind=status&call=search&status=503";

  struct Refused {
    const char* what;
    std::vector<std::string> headers;
  };
  std::string other = token;
  other[5] = other[5] == 'a' ? 'b' : 'a';
  const Refused kRefused[] = {
      {"no token", {}},
      {"wrong token", ConsoleCookie(other)},
      {"another site's page", {cookie[0], "Origin: https://elsewhere.example"}},
  };
  for (const Refused& r : kRefused) {
    EXPECT_EQ(client.Post(arm, spec, r.headers).status, 403) << r.what;
    EXPECT_EQ(client.Delete(service.Url("/console/api/scenarios/1"), r.headers).status, 403) << r.what;
  }

  struct Bad {
    std::string spec;
    const char* message;
  };
  const Bad kBad[] = {
      {"",
       "a scenario needs a kind: status, delay, drop, expire-tokens, revoke, rotate, printer-gone, not-pdf or "
       "idle-close"},
      {"kind=idle-close", "an idle-close scenario needs seconds (more than 0)"},
      {"kind=flood", "unknown scenario kind \"flood\""},
      {"kind=status&call=search", "a status scenario needs a status"},
      {"kind=status&status=99", "status takes an HTTP status from 100 to 599"},
      {"kind=status&status=503&call=printers", "unknown call \"printers\""},
      {"kind=delay&seconds=-1", "seconds takes a number from 0 to 3600"},
      {"kind=delay&seconds=1&count=0", "count takes a whole number from 1 to 1000000"},
      {"kind=drop&at=12.5", "at takes \"header\" or a byte count"},
      {"kind=printer-gone", "a printer-gone scenario needs a printer"},
      {"kind=revoke&count=2", "a revoke scenario stays armed until it is disarmed: it takes no count"},
      {"kind=rotate&colour=red", "unknown scenario field \"colour\""},
  };
  for (const Bad& b : kBad) {
    const Response reply = client.Post(arm, b.spec, cookie);
    EXPECT_EQ(reply.status, 400) << b.spec;
    EXPECT_EQ(Str(Parse(reply).get(), "message"), b.message) << b.spec;
  }
  EXPECT_TRUE(ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie)).scenarios.empty())
      << "nothing refused is armed";

  // Armed from the console's own origin: shown while armed, twice a 503 with the chosen body for
  // search only, each marked, then spent.
  const std::string busy = R"({"success":false,"message":"Service busy"})";
  const Response armed = client.Post(arm, "kind=status&call=search&count=2&status=503&body=" + Escape(busy),
                                     {cookie[0], "Origin: " + service.Url("")});
  ASSERT_EQ(Success(armed), 1) << armed.body;
  std::vector<std::map<std::string, std::string>> shown =
      ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie)).scenarios;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].at("description"), "answer 503, call search");
  EXPECT_EQ(shown[0].at("remaining"), "2");

  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const long kWant[] = {503, 200, 503, 200};  // search, fetch, search, search
  const char* const kCalls[] = {"search", "fetch", "search", "search"};
  for (int i = 0; i < 4; ++i) {
    const Response reply =
        client.Post(service.Url(std::string("/cloudprint/") + kCalls[i]), "printerid=alice-1", alice);
    EXPECT_EQ(reply.status, kWant[i]) << i << " " << kCalls[i];
    if (kWant[i] == 503) {
      EXPECT_EQ(reply.body, busy);
      EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  const ConsoleState after = ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie));
  EXPECT_TRUE(after.scenarios.empty()) << "spent";
  EXPECT_EQ(Marks(after), (std::vector<std::string>{"/cloudprint/search 503 scenario 1: answer 503, call search",
                                                    "/cloudprint/search 503 scenario 1: answer 503, call search"}));
  EXPECT_NE(service.Stderr().find("POST /cloudprint/search 503 " + std::to_string(busy.size()) +
                                  " alice@example.com (scenario 1: answer 503, call search)"),
            std::string::npos)
      << service.Stderr();

  // A standing one stays until it is disarmed, and then the printer is back.
  ASSERT_EQ(Success(client.Post(arm, "kind=printer-gone&printer=alice-2", cookie)), 1);
  const auto printers = [&] {
    std::vector<std::string> ids;
    Json body = Parse(client.Post(service.Url("/cloudprint/search"), "", alice));
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(body.get(), "printers")) ids.push_back(Str(p, "id"));
    return ids;
  };
  EXPECT_EQ(printers(), std::vector<std::string>{"alice-1"});
  EXPECT_EQ(printers(), std::vector<std::string>{"alice-1"});
  shown = ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie)).scenarios;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].at("fired"), "2");
  EXPECT_EQ(client.Delete(service.Url("/console/api/scenarios/" + shown[0].at("id")), cookie).status, 200);
  EXPECT_EQ(client.Delete(service.Url("/console/api/scenarios/" + shown[0].at("id")), cookie).status, 404);
  EXPECT_EQ(printers(), (std::vector<std::string>{"alice-1", "alice-2"}));
}

// A scenario posted as a plain form (as curl -d sends it) may be as large as a scenario may be,
// past the library's own cap on form bodies; a larger one is refused as too large.
TEST(LocalServiceScenarios, AFormPostedScenarioTakesABodyUpToTheScenarioLimit) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client client(service.CaFile());
  const std::string arm = service.Url("/console/api/scenarios");
  const std::string prefix = "kind=status&call=search&status=503&body=";
  const std::string large(12 * 1024, 'b');
  const Response armed = client.Post(arm, prefix + large, cookie);
  ASSERT_EQ(Success(armed), 1) << armed.status << " " << armed.body;
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const Response fired = client.Post(service.Url("/cloudprint/search"), "", alice);
  EXPECT_EQ(fired.status, 503);
  EXPECT_EQ(fired.body, large);

  // Past the limit: refused on its length (far past it, before the client sends it), or, sent in
  // chunks, once the route has read as much as a scenario may be.
  const struct {
    const char* what;
    std::size_t bytes;
    const char* header;
    const char* message;
  } kRefused[] = {
      {"just past the limit", 16 * 1024 + 1, "Expect:", "Payload Too Large"},
      {"far past the limit", 100 * 1024, "Expect: 100-continue", "Payload Too Large"},
      {"in chunks", 17 * 1024, "Transfer-Encoding: chunked", "a scenario takes at most 16384 bytes"},
  };
  for (const auto& c : kRefused) {
    Client fresh(service.CaFile());
    const Response refused = fresh.Post(arm, prefix + std::string(c.bytes - prefix.size(), 'b'), {cookie[0], c.header});
    EXPECT_EQ(refused.status, 413) << c.what;
    EXPECT_EQ(Str(Parse(refused).get(), "message"), c.message) << c.what;
  }
  EXPECT_TRUE(ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie)).scenarios.empty())
      << "the spent one and the refused ones";
}

// What a client on the wire sees of the faults that are not a plain answer.
TEST(LocalServiceScenarios, DropsCutsDelaysRotatesExpiresAndRevokesAsTold) {
  Service service;
  ASSERT_TRUE(service.Start(
      {"--scenario", "kind=drop&call=download&at=header", "--scenario", "kind=drop&call=download&at=100"}))
      << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client client(service.CaFile());
  const auto arm = [&](const std::string& spec) {
    const Response reply = client.Post(service.Url("/console/api/scenarios"), spec, cookie);
    EXPECT_EQ(Success(reply), 1) << spec << ": " << reply.body;
  };
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice));
  ASSERT_EQ(jobs.size(), 1u);
  const std::string pdf = PdfBytes("first");

  // Armed at start, in that order: the header alone, then 100 bytes of the body; then whole.
  const std::size_t kGot[] = {0, 100, pdf.size()};
  for (const std::size_t got : kGot) {
    Client fresh(service.CaFile());
    const Response reply = fresh.Get(jobs[0].fileUrl, alice);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(pdf.size()));
    EXPECT_EQ(reply.body, pdf.substr(0, got));
    EXPECT_EQ(reply.code != CURLE_OK, got < pdf.size()) << curl_easy_strerror(reply.code);
  }

  arm("kind=delay&call=jobs&seconds=1.5");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Post(service.Url("/cloudprint/jobs"), "", alice).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // The next call (a download does not count: it cannot carry the header) hands out a new login
  // token; the old one is refused from then on.
  arm("kind=rotate");
  EXPECT_FALSE(client.Get(jobs[0].fileUrl, alice).HasHeader("Update-Client-Auth"));
  const Response rotated = client.Post(service.Url("/cloudprint/search"), "", alice);
  const std::string newAuth = rotated.Header("Update-Client-Auth");
  ASSERT_FALSE(newAuth.empty());
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", alice).status, 403);
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(newAuth)).status, 200);
  EXPECT_FALSE(
      client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(newAuth)).HasHeader("Update-Client-Auth"))
      << "once";

  // Every access token expires at once; a new grant works.
  const std::string access = AccessToken(client, service);
  arm("kind=expire-tokens");
  const Response expired = client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access));
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(Str(Parse(expired).get(), "message"), "Access token expired");
  const std::string renewed = AccessToken(client, service);
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(renewed)).status, 200);

  // A revoked refresh token: no grant, and the access tokens it gave end with it; until disarmed.
  arm("kind=revoke&account=oauth@example.com");
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(renewed)).status, 403);
  const Response refused =
      client.Post(service.Url("/o/oauth2/token"), GrantForm(kClientId, kClientSecret, kRefreshToken));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Str(Parse(refused).get(), "error"), "invalid_grant");
  const ConsoleState state = ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie));
  ASSERT_EQ(state.scenarios.size(), 1u);
  EXPECT_EQ(state.scenarios[0].at("description"), "revoke the refresh token of oauth@example.com");
  ASSERT_EQ(client.Delete(service.Url("/console/api/scenarios/" + state.scenarios[0].at("id")), cookie).status, 200);
  EXPECT_FALSE(AccessToken(client, service).empty());
}

// A kept-alive connection idle past the chosen time is closed, and the client connects again;
// disarmed, a connection idle for as long is kept (the service's own limit is 2 seconds).
TEST(LocalServiceScenarios, ClosesIdleConnectionsAfterTheChosenTime) {
  Service service;
  ASSERT_TRUE(service.Start({"--scenario", "kind=idle-close&seconds=0.5"})) << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client console(service.CaFile());
  Client client(service.CaFile());
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const auto search = [&] {
    const Response reply = client.Post(service.Url("/cloudprint/search"), "", alice);
    EXPECT_EQ(reply.status, 200);
    return reply.newConnections;
  };
  EXPECT_EQ(search(), 0) << "right after the login: the same connection";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(search(), 1) << "closed while idle: connected again";

  const ConsoleState state = ReadConsoleState(console.Get(service.Url("/console/api/state"), cookie));
  ASSERT_EQ(state.scenarios.size(), 1u);
  EXPECT_EQ(state.scenarios[0].at("description"), "close connections idle for 0.5 s");
  ASSERT_EQ(console.Delete(service.Url("/console/api/scenarios/" + state.scenarios[0].at("id")), cookie).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  search();  // on a new connection: the last one was still closed as idle
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(search(), 0) << "disarmed: kept for the service's own 2 seconds";
}

TEST(LocalServiceScenarios, AMalformedStartScenarioIsAUsageError) {
  Service service;
  EXPECT_FALSE(service.Start({"--scenario", "kind=status&call=fetch"}));
  EXPECT_EQ(service.exitStatus, 2);
  EXPECT_NE(service.Stderr().find("--scenario kind=status&call=fetch: a status scenario needs a status"),
            std::string::npos)
      << service.Stderr();
}

}  // namespace
