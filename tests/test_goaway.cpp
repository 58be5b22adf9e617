// Kept-alive calls to a front end that offers HTTP/2 and goes away between calls (a reload: a
// GOAWAY on HTTP/2, then close_notify and FIN), from 50 ms to 1.5 s before the next call. The
// kept-alive handle speaks HTTP/1.1 everywhere, so the look at its idle connection sees every
// such close: every call completes, once, on a fresh connection.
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
#include "support/https_server.h"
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

std::string Url(int call) {
  return "https://" CPTEST_SERVICE_HOST ":" + std::to_string(CPTEST_PORT) +
         "/cloudprint/call?n=" + std::to_string(call);
}

TEST(GoAway, CallsAfterAnHttp2ServerWentAwayAllCompleteOverHttp11) {
  ORVACurlFree();
  cptest::ResetLookup();
  cptest::ClearLog();
  HttpsServer::Options options = cptest::EndpointServerOptions();
  options.offerHttp2 = true;
  options.idleTimeoutMs = kGoAwayAfterMs;
  HttpsServer server(options);
  server.SetHandler([](const cptest::Request& request) {
    cptest::Reply reply;
    reply.body = "{\"call\":\"" + request.body + "\"}";
    return reply;
  });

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

  const auto requests = server.Requests();
  ASSERT_EQ(static_cast<size_t>(kReloads + 1), requests.size());
  for (int call = 0; call <= kReloads; ++call) {
    EXPECT_FALSE(requests[call].http2) << "call " << call;
    EXPECT_EQ(call + 1, requests[call].connection) << "call " << call;
  }
  EXPECT_EQ(static_cast<size_t>(kReloads), server.IdleClosed().size());
  EXPECT_TRUE(server.SentAfterIdleClose().empty());
  EXPECT_TRUE(cptest::LogTexts().empty());
  ORVACurlFree();
  ORVACurlCleanTmpFile();
}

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
