// Kept-alive calls to a server that ends each connection under the request that follows its first
// one: the request is read whole, then the connection is closed without a reply (close_notify
// and FIN, FIN alone, reset), as a front end does whose idle timer fires as the request arrives.
// libcurl sends such a request again on a fresh connection; no earlier call's resends may turn
// that into a failure, and nothing is sent more often than that one resend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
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
};
const Case kCases[] = {
    {"CloseNotify", HttpsServer::IdleClose::kCloseNotify},
    {"BareFin", HttpsServer::IdleClose::kFin},
    {"Reset", HttpsServer::IdleClose::kReset},
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Far more than the five resends libcurl allows one request, so that a count carried over from
// earlier calls shows as failures.
constexpr int kCalls = 30;
// Every third call has no form: after the handle was started afresh it must still be the POST
// with an empty body that the first form post made it.
bool WithForm(int call) { return call % 3 != 2; }

std::string Call(int call) { return "call/" + std::to_string(call); }
std::string Target(int call) { return "/cloudprint/" + Call(call); }
std::string Url(int call) {
  return cptest::ServiceUrl(Call(call) + (WithForm(call) ? "?n=" + std::to_string(call) : ""));
}

class CloseUnderRequestTest : public cptest::FreshKeptAlive<::testing::TestWithParam<Case>> {};

TEST_P(CloseUnderRequestTest, EveryCallCompletesAndIsSentAtMostOnceMore) {
  HttpsServer::Options options = cptest::EndpointServerOptions();
  options.closeUnderLaterRequests = true;
  options.idleClose = GetParam().close;
  HttpsServer server(options);
  server.SetHandler([](const cptest::Request& request) { return cptest::CallReply(request.target); });

  int failed = 0;
  void* handle = nullptr;
  for (int call = 0; call < kCalls; ++call) {
    const int result = ORVACurlRequstKeepAlive(Url(call).c_str(), nullptr, nullptr, 1);
    if (call == 0) handle = ghCurl;
    char* body = nullptr;
    const bool answered = result == 0 && ORVACurlHttpBodyGet(&body) == 0 && body != nullptr &&
                          std::string(body) == "{\"call\":\"" + Target(call) + "\"}";
    std::free(body);
    EXPECT_TRUE(answered) << "call " << call << " returned " << result;
    failed += answered ? 0 : 1;
  }
  RecordProperty("failed_calls", failed);
  EXPECT_EQ(handle, ghCurl) << "the connector's handle stays the same";

  // What the server saw of each call: one answered arrival, after at most one that it closed
  // under, and then the resend was the first request of a connection of its own.
  std::map<std::string, std::vector<cptest::Request>> arrivals;
  std::map<int, int> perConnection;
  int closedUnder = 0;
  for (const auto& request : server.Requests()) {
    arrivals[request.target].push_back(request);
    ++perConnection[request.connection];
    closedUnder += request.answered ? 0 : 1;
  }
  ASSERT_EQ(static_cast<size_t>(kCalls), arrivals.size());
  for (int call = 0; call < kCalls; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const auto& seen = arrivals[Target(call)];
    ASSERT_LE(seen.size(), 2u);
    EXPECT_TRUE(seen.back().answered);
    if (seen.size() == 2) {
      EXPECT_FALSE(seen.front().answered);
      EXPECT_GT(seen.back().connection, seen.front().connection);
      EXPECT_EQ(seen.back().body, seen.front().body);
    }
    for (const auto& request : seen) {
      EXPECT_EQ("POST " + Target(call) + " HTTP/1.1", request.requestLine);
      EXPECT_EQ(WithForm(call) ? "n=" + std::to_string(call) : "", request.body);
    }
  }
  // Every call after the first met a close under its request: the connection it reused had
  // already carried one.
  EXPECT_EQ(kCalls - 1, closedUnder);
  EXPECT_EQ(kCalls, server.Connections());
  EXPECT_TRUE(cptest::LogTexts().empty());
}

std::string CaseName(const ::testing::TestParamInfo<Case>& row) { return row.param.name; }
INSTANTIATE_TEST_SUITE_P(ServerClosesUnderTheRequest, CloseUnderRequestTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
