// Kept-alive calls across a server that ends idle connections: with a TLS close_notify (TLS 1.3
// and 1.2), with a bare FIN and with a reset. Every call completes, the server receives exactly
// one request per call and no bytes on a connection it had ended, and a call opens a new
// connection exactly where the server ended the old one.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cloudprint.h"
#include "support/endpoints.h"
#include "support/https_server.h"
#include "support/kept_alive_fixture.h"
#include "support/log_capture.h"
#include "support/lookup_double.h"

using cptest::HttpsServer;

namespace {

struct Case {
  const char* name;
  HttpsServer::IdleClose close;
  int maxTlsVersion;  // 0: TLS 1.3
};
const Case kCases[] = {
    {"CloseNotifyTls13", HttpsServer::IdleClose::kCloseNotify, 0},
    {"CloseNotifyTls12", HttpsServer::IdleClose::kCloseNotify, TLS1_2_VERSION},
    {"BareFin", HttpsServer::IdleClose::kFin, 0},
    {"Reset", HttpsServer::IdleClose::kReset, 0},
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// 4 cases of 50 calls: 200 calls in all. Every third call waits well past the server's idle
// time-out, the others well below it.
constexpr int kCalls = 50;
constexpr int kIdleTimeoutMs = 200;
constexpr int kShortGapMs = 30;
constexpr int kLongGapMs = 2 * kIdleTimeoutMs;
bool LongGapBefore(int call) { return call % 3 == 2; }

std::string ServiceUrl(int call) { return cptest::ServiceUrl("call?n=" + std::to_string(call)); }

class IdleCloseTest : public cptest::FreshKeptAlive<::testing::TestWithParam<Case>> {};

TEST_P(IdleCloseTest, EveryCallCompletesOnALiveConnectionWithOneRequest) {
  HttpsServer::Options options = cptest::EndpointServerOptions();
  options.idleTimeoutMs = kIdleTimeoutMs;
  options.idleClose = GetParam().close;
  options.maxTlsVersion = GetParam().maxTlsVersion;
  HttpsServer server(options);
  server.SetHandler([](const cptest::Request& request) { return cptest::CallReply(request.body); });

  int failed = 0;
  int longGaps = 0;
  for (int call = 0; call < kCalls; ++call) {
    if (call > 0) {
      longGaps += LongGapBefore(call) ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(LongGapBefore(call) ? kLongGapMs : kShortGapMs));
    }
    const int result = ORVACurlRequstKeepAlive(ServiceUrl(call).c_str(), nullptr, nullptr, 1);
    char* body = nullptr;
    const bool answered = result == 0 && ORVACurlHttpBodyGet(&body) == 0 && body != nullptr &&
                          std::string(body) == "{\"call\":\"n=" + std::to_string(call) + "\"}";
    std::free(body);
    EXPECT_TRUE(answered) << "call " << call << " returned " << result;
    failed += answered ? 0 : 1;
  }
  RecordProperty("failed_calls", failed);

  const auto requests = server.Requests();
  ASSERT_EQ(static_cast<size_t>(kCalls), requests.size());
  // The server ended exactly the connections that a long gap left idle, and only those were
  // replaced: every other call went on the connection of the call before it.
  std::vector<int> endedBeforeALongGap;
  for (int call = 0; call < kCalls; ++call) {
    EXPECT_EQ("n=" + std::to_string(call), requests[call].body);
    if (call == 0) continue;
    if (LongGapBefore(call)) endedBeforeALongGap.push_back(requests[call - 1].connection);
    EXPECT_EQ(LongGapBefore(call), requests[call].connection != requests[call - 1].connection) << "call " << call;
  }
  EXPECT_EQ(endedBeforeALongGap, server.IdleClosed());
  EXPECT_EQ(1 + longGaps, server.Connections());
  EXPECT_TRUE(server.SentAfterIdleClose().empty())
      << server.SentAfterIdleClose().size() << " sends on ended connections";
  EXPECT_TRUE(cptest::LogTexts().empty());
}

std::string CaseName(const ::testing::TestParamInfo<Case>& row) { return row.param.name; }
INSTANTIATE_TEST_SUITE_P(ServerEndsIdleConnections, IdleCloseTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
