// Kept-alive calls to a front end that offers HTTP/2 and goes away (a reload: a GOAWAY on HTTP/2,
// then close_notify and FIN), between calls or as a request arrives, with gaps of 50 ms to 1.5 s
// between calls. The kept-alive handle speaks HTTP/1.1 everywhere, so every call completes.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cloudprint.h"
#include "support/endpoints.h"
#include "support/https_server.h"
#include "support/kept_alive_fixture.h"
#include "support/log_capture.h"
#include "support/lookup_double.h"

using cptest::HttpsServer;

namespace {

// 25 reloads; the gaps grow geometrically from 50 ms to 1.5 s, so that short gaps, where a
// closed connection is most often still taken for a live one, are the densest.
constexpr int kReloads = 25;
constexpr double kShortestGapMs = 50;
constexpr double kLongestGapMs = 1500;
// The server goes away this long after its latest reply: well inside the shortest gap.
constexpr int kGoAwayAfterMs = 20;

int GapMs(int reload) {
  return static_cast<int>(kShortestGapMs * std::pow(kLongestGapMs / kShortestGapMs, reload / (kReloads - 1.0)));
}

std::string Url(int call) { return cptest::ServiceUrl("call?n=" + std::to_string(call)); }

struct Case {
  const char* name;
  bool underTheRequest;  // false: the server goes away kGoAwayAfterMs after its reply
};
const Case kCases[] = {{"BetweenCalls", false}, {"UnderTheRequest", true}};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GoAwayTest : public cptest::FreshKeptAlive<::testing::TestWithParam<Case>> {};

// Between calls the look at the idle connection sees the close; under the request libcurl sends
// it once more on a fresh connection, as over any HTTP/1.1 server that closes under it.
TEST_P(GoAwayTest, EveryCallCompletesOverHttp11) {
  HttpsServer::Options options = cptest::EndpointServerOptions();
  options.offerHttp2 = true;
  if (GetParam().underTheRequest) {
    options.closeUnderLaterRequests = true;
  } else {
    options.idleTimeoutMs = kGoAwayAfterMs;
  }
  HttpsServer server(options);
  server.SetHandler([](const cptest::Request& request) { return cptest::CallReply(request.body); });

  int failed = 0;
  for (int call = 0; call <= kReloads; ++call) {
    if (call > 0) std::this_thread::sleep_for(std::chrono::milliseconds(GapMs(call - 1)));
    const int result = ORVACurlRequstKeepAlive(Url(call).c_str(), nullptr, nullptr, 1);
    char* body = nullptr;
    const bool answered = result == 0 && ORVACurlHttpBodyGet(&body) == 0 && body != nullptr &&
                          std::string(body) == "{\"call\":\"n=" + std::to_string(call) + "\"}";
    std::free(body);
    EXPECT_TRUE(answered) << "call " << call << " after " << (call > 0 ? GapMs(call - 1) : 0) << " ms returned "
                          << result;
    failed += answered ? 0 : 1;
  }
  RecordProperty("failed_calls", failed);

  // Each call answered once, on a connection of its own; under the request, every call after the
  // first arrived once before that, unanswered, on the connection of the call before it.
  int answeredCalls = 0;
  int unanswered = 0;
  for (const auto& request : server.Requests()) {
    EXPECT_FALSE(request.http2);
    if (!request.answered) {
      ++unanswered;
      continue;
    }
    EXPECT_EQ("n=" + std::to_string(answeredCalls), request.body);
    EXPECT_EQ(answeredCalls + 1, request.connection);
    ++answeredCalls;
  }
  EXPECT_EQ(kReloads + 1, answeredCalls);
  EXPECT_EQ(GetParam().underTheRequest ? kReloads : 0, unanswered);
  EXPECT_EQ(GetParam().underTheRequest ? 0u : static_cast<size_t>(kReloads), server.IdleClosed().size());
  EXPECT_TRUE(server.SentAfterIdleClose().empty());
  EXPECT_TRUE(cptest::LogTexts().empty());
}

std::string CaseName(const ::testing::TestParamInfo<Case>& row) { return row.param.name; }
INSTANTIATE_TEST_SUITE_P(Http2ServerGoesAway, GoAwayTest, ::testing::ValuesIn(kCases), CaseName);

// The server itself: a client that asks for HTTP/2 is served it, status and header fields
// included. A one-off transfer on a handle of its own keeps libcurl's default, which takes HTTP/2
// where libcurl has it.
TEST(GoAway, TheServerSpeaksHttp2ToAClientThatAsksForIt) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_HTTP2) == 0) GTEST_SKIP() << "this libcurl has no HTTP/2";
  HttpsServer::Options options;
  options.offerHttp2 = true;
  HttpsServer server(options);
  server.Enqueue(cptest::Reply{404, "", {{"X-Served", "h2"}}, "gone"});
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/o/oauth2/token?grant=1").c_str(), nullptr, nullptr, nullptr));
  char* body = nullptr;
  ASSERT_EQ(0, ORVACurlHttpBodyGet(&body));
  ASSERT_NE(nullptr, body);
  EXPECT_STREQ("gone", body);
  std::free(body);
  std::ifstream header(gszCurlHeader);
  const std::string head((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0u, head.find("HTTP/2 404")) << head;
  EXPECT_NE(std::string::npos, head.find("x-served: h2")) << head;
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_TRUE(requests[0].http2);
  EXPECT_EQ("grant=1", requests[0].body);
  ORVACurlCleanTmpFile();
}

}  // namespace
