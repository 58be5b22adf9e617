// The kept-alive handle bounds every transfer to one minute. Slow: runs for about 60 seconds.
#include <gtest/gtest.h>

#include <string>

#include "cloudprint.h"
#include "support/endpoints.h"
#include "support/https_server.h"
#include "support/log_capture.h"

namespace {

// Lets a reply stall and checks that the kept-alive call gives up after about a minute with -28,
// libcurl's timeout code with its sign turned, and that the same handle serves the next call.
TEST(KeepAliveTimeout, StalledTransferTimesOutAfterSixtySecondsAndTheHandleStays) {
  cptest::HttpsServer server{cptest::EndpointServerOptions()};
  const std::string url = cptest::ServiceUrl("fetch?printerid=1");
  cptest::Reply stalled;
  // Longer than the upper bound of 70 seconds checked below, so an answer from the server cannot
  // pass for the timeout.
  stalled.stallMs = 75000;
  server.Enqueue(stalled);
  cptest::ClearLog();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-28, ORVACurlRequstKeepAlive(url.c_str(), nullptr, nullptr, 1));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // Whole seconds are cut, not rounded: 59.99 would count as 59.
  EXPECT_GE(seconds, 59);
  EXPECT_LT(seconds, 70);
  EXPECT_TRUE(cptest::LogTexts().empty());
  void* handle = ghCurl;
  EXPECT_EQ(0, ORVACurlRequstKeepAlive(url.c_str(), nullptr, nullptr, 1));
  EXPECT_EQ(handle, ghCurl);
  ORVACurlFree();
  ORVACurlCleanTmpFile();
}

}  // namespace
