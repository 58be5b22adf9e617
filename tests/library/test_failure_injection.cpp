// Failure injection over the main path of every exported function: the k-th allocation, file
// open or read the call makes is failed, for k = 1, 2, ... until a run completes without
// reaching its k. Whatever fails, no exception crosses the C interface, nothing crashes or
// leaks (the sanitizer and valgrind builds check that at exit), and no result claims a success
// the call did not have. Each run starts from the same state; the first, unarmed run also makes
// the first uses inside OpenSSL and libcurl, which those libraries cannot survive failing
// (OpenSSL 3.0 crashes when an allocation fails in a digest's first fetch).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/client_fixture.h"
#include "support/fault_injector.h"
#include "util/cjson_handles.h"

using namespace client_test;
using cptest::Reply;

namespace {

constexpr long kMostCalls = 5000;  // a call that needs more than this is itself a finding

struct Outcome {
  long k;      // the failed call, 0 for the unarmed run
  bool fired;  // the call reached its k-th counted call, which failed
  int result;
};

// Runs `call` unarmed, then once for every k it reaches; `prepare` runs before each. `check`
// judges every run; a run that fired nothing must be a complete success, which `check` also
// asserts. Returns how many calls the complete run counted.
long EveryFailure(const std::function<void()>& prepare, const std::function<int()>& call,
                  const std::function<void(const Outcome&)>& check) {
  prepare();
  check({0, false, call()});
  for (long k = 1; k <= kMostCalls; ++k) {
    prepare();
    cptest::faults::Arm(k);
    int result = 0;
    bool escaped = false;
    try {
      result = call();
    } catch (...) {
      escaped = true;
    }
    const long counted = cptest::faults::Disarm();
    const bool fired = cptest::faults::Fired();
    SCOPED_TRACE("call " + std::to_string(k) + " failed: " + cptest::faults::FiredAt());
    EXPECT_FALSE(escaped) << "an exception crossed the C interface";
    if (!escaped) check({k, fired, result});
    if (::testing::Test::HasFailure()) return -1;  // the first wrong k is the one to read
    if (!fired) return counted;
  }
  ADD_FAILURE() << "the call never completed within " << kMostCalls << " counted calls";
  return -1;
}

// Whether an armed injector gets to fail operator new in this process.
bool InjectorFailsOperatorNew() {
  cptest::faults::Arm(1);
  bool threw = false;
  try {
    void* volatile bytes = ::operator new(16);
    ::operator delete(bytes);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  cptest::faults::Disarm();
  return threw;
}

std::string BodyFilePath() {
  char path[128];
  std::snprintf(path, sizeof path, CPTEST_BODY_FILE_FORMAT, static_cast<unsigned>(getpid()));
  return path;
}

const char kReplyBody[] = "{\n  \"success\": true,\n  \"printers\": []\n}\n";
const ParamPair kSearchParams[] = {{"printerid", "p-1"}, {"output", "json"}, {nullptr, nullptr}};
const ParamPair kExtraHeaders[] = {{"X-Trace", "t-1"}, {nullptr, nullptr}};

class FailureInjectionTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    server.SetHandler([](const cptest::Request&) { return Reply{200, "", {{"X-Reply", "1"}}, kReplyBody}; });
  }
  std::string LastRequestBody() const {
    const auto requests = server.Requests();
    return requests.empty() ? "" : requests.back().body;
  }
};

TEST_F(FailureInjectionTest, TransferOnItsOwnHandle) {
  const std::string url = DirectUrl("/cloudprint/submit?printerid=p-1&title=t");
  EveryFailure([] { ORVACurlCleanTmpFile(); },
               [&] { return ORVACurlHttps(url.c_str(), kExtraHeaders, nullptr, nullptr); },
               [&](const Outcome& run) {
                 EXPECT_LE(run.result, 0);
                 if (!run.fired) {
                   ASSERT_EQ(0, run.result);
                 }
                 if (run.result == 0) {
                   EXPECT_EQ(kReplyBody, cptest::ReadFile(gszCurlBody));
                   EXPECT_EQ("printerid=p-1&title=t", LastRequestBody());
                 }
               });
}

TEST_F(FailureInjectionTest, KeptAliveCallThatCreatesTheHandle) {
  // The first call of a process makes the handle and pins both service hosts, which only the
  // pinned entries resolve.
  const std::string url = ServiceUrl("search?q=x");
  EveryFailure(
      [] {
        ORVACurlReset();
        ORVACurlCleanTmpFile();
      },
      [&] { return ORVACurlRequstKeepAlive(url.c_str(), kExtraHeaders, nullptr, 1); },
      [&](const Outcome& run) {
        if (!run.fired) {
          ASSERT_EQ(0, run.result);
        }
        if (run.result == 0) {
          EXPECT_NE(nullptr, ghCurl);
          EXPECT_EQ(kReplyBody, cptest::ReadFile(gszCurlBody));
          EXPECT_EQ("q=x", LastRequestBody());
        }
      });
}

TEST_F(FailureInjectionTest, ServiceRequest) {
  DecidePasswordAccount();
  const std::string url = ServiceUrl("search");
  EveryFailure(
      [] {
        ORVACurlReset();
        ORVACurlCleanTmpFile();
      },
      [&] { return ORVAGoogleCloudRequest(url.c_str(), kSearchParams, gParamGCPHeader); },
      [&](const Outcome& run) {
        if (!run.fired) {
          ASSERT_EQ(0, run.result);
        }
        if (run.result == 0) {
          EXPECT_EQ(kReplyBody, cptest::ReadFile(gszCurlBody));
          EXPECT_EQ("printerid=p-1&output=json", LastRequestBody());
        }
      });
}

TEST_F(FailureInjectionTest, ServiceRequestThatCannotRecordASecretSaysSoAndSendsNothing) {
  // Where a secret value stands is recorded in a table that grows with the form: the allocation
  // that throws there ends at the exported function, as its failure and the boundary's line.
  DecidePasswordAccount();
  const std::string url = ServiceUrl("search");
  const ParamPair params[] = {{"printerid", "p-1"}, {"Passwd", "pw-1"}, {nullptr, nullptr}};
  size_t sentBefore = 0;
  int thrownRuns = 0;
  EveryFailure(
      [&] {
        ORVACurlReset();
        ORVACurlCleanTmpFile();
        cptest::ClearLog();
        sentBefore = server.Requests().size();
      },
      [&] { return ORVAGoogleCloudRequest(url.c_str(), params, gParamGCPHeader); },
      [&](const Outcome& run) {
        if (!run.fired) {
          ASSERT_EQ(0, run.result);
          EXPECT_EQ("printerid=p-1&Passwd=pw-1", LastRequestBody());
        }
        if (!run.fired || cptest::faults::FiredAt() != "operator new") return;
        ++thrownRuns;
        EXPECT_EQ(-1, run.result);
        EXPECT_EQ(std::vector<std::string>{"google_cloud: out of memory"}, Log());
        EXPECT_EQ(sentBefore, server.Requests().size());
      });
  // Under valgrind, operator new is valgrind's own and the injector never sees it.
  if (InjectorFailsOperatorNew()) {
    EXPECT_EQ(1, thrownRuns) << "the request's one allocation of its own was not reached, or others were";
  }
}

TEST_F(FailureInjectionTest, TakeOverOfARefreshedLoginToken) {
  // A failed read must not pass for a header file without the refreshed token: the earlier
  // token would be installed again and the service's new one lost.
  DecidePasswordAccount();
  const std::string headerFile = HeaderFilePath();
  EveryFailure(
      [&] {
        std::snprintf(gszCurlHeader, sizeof gszCurlHeader, "%s", headerFile.c_str());
        cptest::WriteFile(headerFile,
                          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                          "Update-Client-Auth: fresh-token\r\n\r\n");
        std::memset(&gStrGoogleLogin, 0, sizeof gStrGoogleLogin);
        std::snprintf(gStrGoogleLogin.szAuth, sizeof gStrGoogleLogin.szAuth, "earlier-token");
        gOldParamGCPHeader[1].value = nullptr;
      },
      [] { return ORVAGoogleCloudLoginAuthUpdate(); },
      [](const Outcome& run) {
        if (!run.fired) {
          ASSERT_EQ(0, run.result);
        }
        if (run.result == 0) {
          EXPECT_STREQ("fresh-token", gStrGoogleLogin.szAuth);
          EXPECT_STREQ("GoogleLogin auth=fresh-token", gOldParamGCPHeader[1].value);
        } else {
          EXPECT_EQ(-1, run.result);
          EXPECT_STREQ("earlier-token", gStrGoogleLogin.szAuth);
          EXPECT_EQ(nullptr, gOldParamGCPHeader[1].value);
        }
      });
}

TEST_F(FailureInjectionTest, BodyRead) {
  // A read that fails part-way may end the body early; what was read is all that may be handed
  // back, and only whole lines of it.
  const std::string content = "line one\nline two\nline three\n";
  char* body = nullptr;
  EveryFailure(
      [&] {
        std::free(body);
        body = nullptr;
        std::snprintf(gszCurlBody, sizeof gszCurlBody, "%s", BodyFilePath().c_str());
        cptest::WriteFile(gszCurlBody, content);
      },
      [&] { return ORVACurlHttpBodyGet(&body); },
      [&](const Outcome& run) {
        if (!run.fired) {
          ASSERT_EQ(0, run.result);
          ASSERT_NE(nullptr, body);
          EXPECT_EQ(content, body);
        }
        if (run.result == 0 && body != nullptr) {
          const std::string read = body;
          EXPECT_EQ(0u, content.compare(0, read.size(), read));
          EXPECT_TRUE(read.empty() || read.back() == '\n') << read;
        }
        if (run.result != 0) {
          EXPECT_EQ(nullptr, body);
        }
      });
  std::free(body);
}

TEST_F(FailureInjectionTest, JsonAnswers) {
  cloudprint::Owned<cJSON> expected(cJSON_Parse(kReplyBody));
  ASSERT_NE(nullptr, expected);
  cloudprint::Owned<cJSON> tree;
  const auto writeBody = [](const char* text) {
    return [text] {
      std::snprintf(gszCurlBody, sizeof gszCurlBody, "%s", BodyFilePath().c_str());
      cptest::WriteFile(gszCurlBody, text);
    };
  };
  EveryFailure(
      writeBody(kReplyBody),
      [&] {
        tree.reset(ORVAGoolgeCloudJsonParser());
        return tree ? 0 : -1;
      },
      [&](const Outcome& run) {
        if (!run.fired) {
          ASSERT_EQ(0, run.result);
        }
        if (run.result == 0) {
          EXPECT_TRUE(cJSON_Compare(expected.get(), tree.get(), 1));
        }
      });
  struct Case {
    const char* body;
    int verdict;
  };
  const Case cases[] = {{kReplyBody, 1}, {"{\n  \"success\": false,\n  \"message\": \"no\"\n}\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EveryFailure(
        writeBody(c.body), [] { return ORVAGoolgeCloudJsonSuccess(); },
        [&](const Outcome& run) {
          if (!run.fired) {
            ASSERT_EQ(c.verdict, run.result);
          }
          if (c.verdict == 0) {
            EXPECT_EQ(0, run.result);
          }
        });
  }
}

TEST_F(FailureInjectionTest, PasswordLogin) {
  // With the account given, and with the account read from the printer service (as the renewal
  // of a password account does).
  DecidePasswordAccount();
  server.SetHandler([](const cptest::Request&) { return Reply{200, "", {}, "SID=sid-1\nLSID=lsid-1\nAuth=auth-1\n"}; });
  const std::string form = "accountType=HOSTED_OR_GOOGLE&Email=" + kEscapedEmail + "&Passwd=" + kEscapedPassword +
                           "&service=cloudprint&source=Orvanta-CloudPrintProxy-001";
  const std::function<int()> logins[] = {
      [] { return ORVAGoogleCloudLogin(kEmail.c_str(), kPassword.c_str()); },
      [] { return ORVAGoogleCloudLogin(nullptr, nullptr); },
      [] { return ORVAGoogleCloudRenewAccess(1); },
  };
  for (const auto& login : logins) {
    EveryFailure(
        [] {
          ORVACurlReset();
          ORVAGoogleCloudLoginReset();
          std::memset(&gStrGoogleLogin, 0, sizeof gStrGoogleLogin);
          gOldParamGCPHeader[1].value = nullptr;
        },
        login,
        [&](const Outcome& run) {
          if (!run.fired) {
            ASSERT_EQ(0, run.result);
          }
          if (run.result == 0) {
            EXPECT_EQ(form, LastRequestBody());
            EXPECT_STREQ("auth-1", gStrGoogleLogin.szAuth);
            EXPECT_STREQ("GoogleLogin auth=auth-1", gOldParamGCPHeader[1].value);
          } else {
            EXPECT_EQ(-1, run.result);
            EXPECT_EQ(nullptr, gOldParamGCPHeader[1].value);
          }
        });
  }
}

TEST_F(FailureInjectionTest, OAuthRenewal) {
  DecideOAuthAccount();
  server.SetHandler([](const cptest::Request&) {
    return Reply{200, "", {}, "{\n  \"access_token\": \"fresh-access\",\n  \"expires_in\": 3600\n}\n"};
  });
  const std::function<int()> renewals[] = {[] { return ORVAGoogleCloudOAuthRenewToken(1); },
                                           [] { return ORVAGoogleCloudRenewAccess(1); }};
  for (const auto& renew : renewals) {
    EveryFailure(
        [] {
          ORVACurlReset();
          std::snprintf(gszAccessToken, sizeof gszAccessToken, "OAuth earlier-access");
        },
        renew,
        [](const Outcome& run) {
          if (!run.fired) {
            ASSERT_EQ(0, run.result);
          }
          if (run.result == 0) {
            EXPECT_STREQ("OAuth fresh-access", gszAccessToken);
          } else {
            EXPECT_EQ(-1, run.result);
            EXPECT_STREQ("OAuth earlier-access", gszAccessToken);
          }
          EXPECT_EQ(gszAccessToken, gOAuthParamGCPHeader[0].value);
        });
  }
}

TEST_F(FailureInjectionTest, AccountKindDecision) {
  for (const bool oauth : {true, false}) {
    SCOPED_TRACE(oauth ? "OAuth account" : "password account");
    cptest::WriteAccount(kEmail, oauth ? "" : kPassword, oauth ? kRefreshToken : "");
    EveryFailure(
        [&] {
          gbOauth = oauth ? 0 : 1;
          gParamGCPHeader = nullptr;
          std::memset(gszRefreshToken, 0, sizeof gszRefreshToken);
        },
        [] { return ORVAGoogleCloudDecideHeader(); },
        [&](const Outcome& run) {
          if (!run.fired) {
            ASSERT_EQ(0, run.result);
          }
          if (run.result == 0) {
            EXPECT_EQ(oauth ? 1 : 0, gbOauth);
            EXPECT_EQ(oauth ? gOAuthParamGCPHeader : gOldParamGCPHeader, gParamGCPHeader);
            EXPECT_EQ(oauth ? kRefreshToken : "", std::string(gszRefreshToken));
          } else {
            EXPECT_EQ(-1, run.result);
            EXPECT_EQ(oauth ? 0 : 1, gbOauth);
            EXPECT_EQ(nullptr, gParamGCPHeader);
          }
        });
  }
}

TEST_F(FailureInjectionTest, CredentialCodec) {
  // Decrypt and Base64Decode report nothing: a step that fails leaves a shorter or empty
  // output, never one that runs past the buffer or lacks its NUL.
  const std::string stored = StoredCredential(kClientId);
  char out[512];
  EveryFailure([&] { std::memset(out, 0x5A, sizeof out); },
               [&] {
                 Decrypt(stored.c_str(), out, sizeof out);
                 return 0;
               },
               [&](const Outcome& run) {
                 ASSERT_NE(nullptr, std::memchr(out, '\0', sizeof out));
                 if (!run.fired) {
                   EXPECT_EQ(kClientId, std::string(out));
                 }
               });
  unsigned char bytes[16];
  EveryFailure([&] { std::memset(bytes, 0x5A, sizeof bytes); },
               [&] {
                 Base64Decode("aGVsbG8=", bytes, sizeof bytes);
                 return 0;
               },
               [&](const Outcome& run) {
                 const std::string decoded(reinterpret_cast<const char*>(bytes), sizeof bytes);
                 const std::string hello("hello\0\0\0\0\0\0\0\0\0\0\0", sizeof bytes);
                 if (!run.fired || decoded != std::string(sizeof bytes, '\0')) {
                   EXPECT_EQ(hello, decoded);
                 }
               });
  EveryFailure([&] { std::memset(out, 0x5A, sizeof out); }, [&] { return GetMd5String("abc", out, sizeof out); },
               [&](const Outcome& run) {
                 if (!run.fired) {
                   ASSERT_EQ(0, run.result);
                 }
                 if (run.result == 0) {
                   EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", out);
                 }
               });
}

TEST_F(FailureInjectionTest, PrinterEligibility) {
  cptest::WritePrinterConf(
      "[enabled]\nenable google cloud print = on\ndriver = pcl\ndriver brand = Acme\n"
      "[disabled]\nenable google cloud print = off\ndriver = pcl\ndriver brand = Acme\n");
  struct Case {
    const char* printer;
    int enabled;
  };
  for (const Case c : {Case{"enabled", 1}, Case{"disabled", 0}}) {
    SCOPED_TRACE(c.printer);
    EveryFailure([] {}, [&] { return ORVAIsGCPEnable(c.printer); },
                 [&](const Outcome& run) {
                   if (!run.fired) {
                     EXPECT_EQ(c.enabled, run.result);
                   }
                   if (c.enabled == 0) {
                     EXPECT_EQ(0, run.result);
                   }
                 });
  }
}

TEST_F(FailureInjectionTest, ResetsDropTheHandle) {
  // Whatever fails inside, a reset leaves no handle behind, and releasing libcurl's state
  // leaves none either.
  const std::string url = ServiceUrl("search?q=x");
  const auto withHandle = [&](bool oauth) {
    return [&, oauth] {
      cptest::WriteAccount(kEmail, oauth ? "" : kPassword, oauth ? kRefreshToken : "");
      ASSERT_EQ(0, ORVAGoogleCloudDecideHeader());
      if (!oauth) {
        ASSERT_EQ(0, ORVAGoogleCloudLogin(kEmail.c_str(), kPassword.c_str()));
      }
      ASSERT_EQ(0, ORVACurlRequstKeepAlive(url.c_str(), nullptr, nullptr, 1));
      if (oauth) cptest::WriteAccount(kEmail, "", "rt-next");
    };
  };
  server.SetHandler([](const cptest::Request&) { return Reply{200, "", {}, "Auth=auth-1\n"}; });
  for (const bool oauth : {true, false}) {
    SCOPED_TRACE(oauth ? "OAuth account" : "password account");
    EveryFailure(
        withHandle(oauth),
        [] {
          ORVAGoogleCloudReset();
          return 0;
        },
        [&](const Outcome& run) {
          EXPECT_EQ(nullptr, ghCurl);
          if (!oauth) {
            EXPECT_EQ(nullptr, strLoginParam[1].value);
          }
          if (oauth && !run.fired) {
            EXPECT_STREQ("rt-next", gszRefreshToken);
          }
        });
  }
  EveryFailure(
      withHandle(false),
      [] {
        ORVACurlFree();
        return 0;
      },
      [](const Outcome&) {
        EXPECT_EQ(nullptr, ghCurl);
        EXPECT_EQ(0, gblInitCurl);
      });
}

}  // namespace
