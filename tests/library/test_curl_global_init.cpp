// libcurl's global initialisation failing: each entry point that needs it gives up before any
// transfer, and the system log says so in the library's two lines, the helper's and the caller's.
// This program stands in for curl_global_init (the library's calls bind to this definition
// first), failing it while `gFailGlobalInit` is set and handing it on to libcurl otherwise.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace {
bool gFailGlobalInit = false;
long gGlobalInitCalls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) CURLcode curl_global_init(long flags) {
  ++gGlobalInitCalls;
  if (gFailGlobalInit) return CURLE_FAILED_INIT;
  using Init = CURLcode (*)(long);
  static const auto next = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_global_init"));
  return next(flags);
}

namespace {

struct Case {
  const char* entry;
  std::function<int()> call;
  std::vector<std::string> lines;  // "<unit>: <text>", line numbers left out
};

class CurlGlobalInitTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ORVACurlFree();  // gblInitCurl back to 0, so the next call initialises again
    cptest::ClearLog();
    gGlobalInitCalls = 0;
    gFailGlobalInit = true;
  }
  void TearDown() override {
    gFailGlobalInit = false;
    ORVACurlFree();
  }
};

// No server is needed: none of these gets as far as a connection.
const Case kCases[] = {
    {"ORVACurlHttps",
     [] { return ORVACurlHttps("https://127.0.0.1:9/cloudprint/search", nullptr, "", nullptr); },
     {"cloud_curl: init curl failed", "cloud_curl: curl init failed"}},
    {"ORVACurlHttp",
     [] { return ORVACurlHttp("http://127.0.0.1:9/cloudprint/search", nullptr, "", nullptr); },
     {"cloud_curl: init curl failed", "cloud_curl: curl init failed"}},
    {"ORVACurlRequstKeepAlive",
     [] { return ORVACurlRequstKeepAlive("https://127.0.0.1:9/cloudprint/search", nullptr, nullptr, 1); },
     {"cloud_curl: init curl failed", "cloud_curl: curl init failed"}},
    {"ORVAGoogleCloudLogin",
     [] { return ORVAGoogleCloudLogin("user@example.test", "not-a-real-password"); },
     {"cloud_curl: init curl failed", "google_cloud_login: curl init failed"}},
};

TEST_P(CurlGlobalInitTest, GivesUpWithTheHelpersLineThenTheCallersAndTriesAgainNextTime) {
  const Case& c = GetParam();
  EXPECT_EQ(c.call(), -1);
  EXPECT_EQ(cptest::WithoutLineNumbers(cptest::LogTexts()), c.lines);
  EXPECT_EQ(gGlobalInitCalls, 1);
  EXPECT_EQ(gblInitCurl, 0);
  EXPECT_EQ(ghCurl, nullptr);

  // Nothing of the failure is kept: the next call asks libcurl again.
  cptest::ClearLog();
  EXPECT_EQ(c.call(), -1);
  EXPECT_EQ(gGlobalInitCalls, 2);
  EXPECT_EQ(cptest::WithoutLineNumbers(cptest::LogTexts()), c.lines);
}

INSTANTIATE_TEST_SUITE_P(EveryCaller, CurlGlobalInitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.entry); });

}  // namespace
