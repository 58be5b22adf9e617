// What the cloud print client's tests share: the endpoint URLs, the secrets that must never reach
// the log, stored client credentials made for the test run, and a fixture that puts the
// library's process-wide state back as it is at load.
#ifndef CPTEST_CLIENT_FIXTURE_H
#define CPTEST_CLIENT_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "support/endpoints.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/lookup_double.h"
#include "support/matchers.h"
#include "support/stored_text.h"
#include "support/test_env.h"
#include "util/cjson_handles.h"
#include "util/libc_handles.h"

namespace client_test {

using cptest::DirectUrl;
using cptest::LoginUrl;
using cptest::Port;
using cptest::ServiceUrl;
using cptest::TokenUrl;

// Credentials the tests use. None of them, raw or escaped, may appear in any log line.
inline const std::string kEmail = "user+cp@example.com";
inline const std::string kEscapedEmail = "user%2Bcp%40example.com";
inline const std::string kPassword = "pa55 w&rd=Qx";
inline const std::string kEscapedPassword = "pa55%20w%26rd%3DQx";
inline const std::string kRefreshToken = "rt-Zq8vK-3";
inline const std::string kClientId = "client-77.example";
inline const std::string kClientSecret = "cs-Hh4Lr9Mw";

// The log as text lines, "unit: message", line numbers left out.
inline std::vector<std::string> Log() { return cptest::WithoutLineNumbers(cptest::LogTexts()); }

// ---- A stored credential as the library under test decrypts it.
inline std::string StoredCredential(const std::string& credential) {
  return cptest::StoredText(credential, 0x00000012, 40213, 977, CPTEST_CODEC_KEY_ADDEND, CPTEST_CODEC_IV_ADDEND);
}

// ---- The library's state as it is at load (the renewal's own record of the token's lifetime
// excepted: tests that depend on it set it with a forced renewal first).
inline void ResetClientState() {
  ORVACurlReset();
  ORVAGoogleCloudLoginReset();
  std::memset(&gStrGoogleLogin, 0, sizeof gStrGoogleLogin);
  std::memset(gszAccessToken, 0, sizeof gszAccessToken);
  std::memset(gszRefreshToken, 0, sizeof gszRefreshToken);
  gbOauth = 0;
  gParamGCPHeader = nullptr;
  gOldParamGCPHeader[1].value = nullptr;
  gOAuthParamGCPHeader[0].value = gszAccessToken;
  ORVACurlCleanTmpFile();
}

// The header file's name for this process, as every transfer forms it.
inline std::string HeaderFilePath() {
  char path[128];
  std::snprintf(path, sizeof path, CPTEST_HEADER_FILE_FORMAT, static_cast<unsigned>(getpid()));
  return path;
}

// A link planted at the header file's name: the transfer refuses to follow it and cannot start.
class BlockedHeaderFile {
 public:
  BlockedHeaderFile() : path_(HeaderFilePath()) {
    unlink(path_.c_str());
    EXPECT_EQ(0, symlink(dir_.File("elsewhere").c_str(), path_.c_str()));
  }
  ~BlockedHeaderFile() { unlink(path_.c_str()); }

 private:
  cptest::TempDir dir_;
  std::string path_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedClientId_ = szOAuthClientID;
    savedClientSecret_ = szOAuthClientSecret;
    szOAuthClientID = storedClientId_.c_str();
    szOAuthClientSecret = storedClientSecret_.c_str();
    ResetClientState();
    cptest::ResetLookup();
    cptest::ClearLog();
  }
  void TearDown() override {
    for (const auto& line : cptest::LogTexts()) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << "a secret reached the log: " << line;
      }
    }
    ResetClientState();
    szOAuthClientID = savedClientId_;
    szOAuthClientSecret = savedClientSecret_;
    cptest::RemoveAccount();
  }
  // Adds a value that, like the credentials, must not appear in any log line of this test.
  void KeepOutOfLog(const std::string& secret) { secrets_.push_back(secret); }

  // The account kinds, decided as the connector would at start.
  void DecidePasswordAccount() {
    cptest::WriteAccount(kEmail, kPassword, "");
    ASSERT_EQ(0, ORVAGoogleCloudDecideHeader());
  }
  void DecideOAuthAccount() {
    cptest::WriteAccount(kEmail, "", kRefreshToken);
    ASSERT_EQ(0, ORVAGoogleCloudDecideHeader());
  }

  cptest::HttpsServer server{cptest::EndpointServerOptions()};

 private:
  std::vector<std::string> secrets_{kPassword, kEscapedPassword, kRefreshToken, kClientSecret};
  std::string storedClientId_ = StoredCredential(kClientId);
  std::string storedClientSecret_ = StoredCredential(kClientSecret);
  const char* savedClientId_ = nullptr;
  const char* savedClientSecret_ = nullptr;
};

// The header lines of a request that the library chose, in order: everything but what libcurl
// adds of its own.
inline std::vector<std::string> OwnHeaderLines(const cptest::Request& request) {
  std::vector<std::string> own;
  for (const auto& line : request.headerLines) {
    const std::string name = line.substr(0, line.find(':'));
    if (name != "Host" && name != "Accept" && name != "Content-Length" && name != "Content-Type") own.push_back(line);
  }
  return own;
}

}  // namespace client_test

#endif
