// Every failure of the core library (or of the printer service) is logged with its error triple,
// read in the order the platform documents, code, file, line, right after the failure. A double of
// the three calls records the order they were made in and gives values that show up only when
// each lands in its own place of the line.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "device_platform.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/test_env.h"

using cptest::Reply;
using cptest::WithoutLineNumbers;

namespace {
std::vector<std::string> g_calls;  // what the doubles saw, in order
bool g_failAppend = false;         // the next string append fails, once
}  // namespace

extern "C" {
__attribute__((visibility("default"))) unsigned int OLIBCErrGet(void) {
  g_calls.push_back("code");
  return 0x0ABC;
}
__attribute__((visibility("default"))) const char* OLIBCErrorGetFile(void) {
  g_calls.push_back("file");
  return "core_double";
}
__attribute__((visibility("default"))) int OLIBCErrorGetLine(void) {
  g_calls.push_back("line");
  return 77;
}
__attribute__((visibility("default"))) int OLIBCStrCat(char** str, int* strSize, const char* text) {
  using Real = int (*)(char**, int*, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "OLIBCStrCat"));
  if (g_failAppend) {
    g_failAppend = false;
    g_calls.push_back("append failed");
    return -1;
  }
  return real(str, strSize, text);
}
}

namespace {

TEST(CoreErrorTriple, IsReadCodeFileLineAfterTheFailureByEveryCaller) {
  cptest::HttpsServer server;
  struct Case {
    const char* caller;
    std::function<void()> fail;
    std::vector<std::string> calls;
    std::string line;
  };
  const std::vector<std::string> triple = {"code", "file", "line"};
  const std::vector<std::string> afterAppend = {"append failed", "code", "file", "line"};
  const ParamPair params[] = {{"a", "1"}, {nullptr, nullptr}};
  const Case cases[] = {
      {"body reader",
       [&] {
         server.Enqueue(Reply{200, "", {}, "{}\n"});
         ASSERT_EQ(0, ORVACurlHttps(server.Url("/body").c_str(), nullptr, nullptr, nullptr));
         cptest::ClearLog();
         g_calls.clear();
         g_failAppend = true;
         char* body = nullptr;
         EXPECT_EQ(-1, ORVACurlHttpBodyGet(&body));
         EXPECT_EQ(nullptr, body);
       },
       afterAppend, "cloud_curl: string cat failed.[0x0ABC core_double:77]"},
      {"request builder",
       [&] {
         g_failAppend = true;
         EXPECT_EQ(-1, ORVAGoogleCloudRequest("https://print.invalid/cloudprint/x", params, nullptr));
       },
       afterAppend, "google_cloud: string cat failed.[0x0ABC core_double:77]"},
      {"account decision",
       [] {
         cptest::RemoveAccount();
         EXPECT_EQ(-1, ORVAGoogleCloudDecideHeader());
       },
       triple, "google_cloud: get google account failed. [0x0ABC core_double:77]"},
      {"printer eligibility",
       [] {
         cptest::WritePrinterConf("[Another]\ndriver = x\n");
         EXPECT_EQ(0, ORVAIsGCPEnable("Office Laser"));
       },
       triple, "util: cannot open printer section. [0x0ABC core_double:77]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    cptest::ClearLog();
    g_calls.clear();
    c.fail();
    EXPECT_EQ(c.calls, g_calls);
    EXPECT_EQ(std::vector<std::string>{c.line}, WithoutLineNumbers(cptest::LogTexts()));
  }
  ORVACurlCleanTmpFile();
}

}  // namespace
