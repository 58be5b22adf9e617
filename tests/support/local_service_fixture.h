// The local service as a test meets it: its test configuration, the real process on 127.0.0.1
// with a state folder of its own, and the sign-in steps every part of its suite takes first.
#ifndef CPTEST_LOCAL_SERVICE_FIXTURE_H
#define CPTEST_LOCAL_SERVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/https_client.h"
#include "support/local_service_process.h"
#include "support/pdf_bytes.h"
#include "support/service_calls.h"
#include "support/service_config.h"
#include "support/test_env.h"

namespace cptest {

using Client = HttpsClient;

struct Knobs {
  int accessTokenLifetime = 3600;
  int rotateEvery = 0;
  long loginSessionLifetime = 0;  // 0: not set, the service's default
  long logMaxBytes = 0;           // 0: not set
  long inspectorRows = 0;         // 0: not set
};

inline constexpr char kAlicePassword[] = "p@ss w&rd+=%";  // every character a form treats specially
inline constexpr char kRefreshToken[] = "rt-0123456789-oauth";
inline constexpr char kClientId[] = "test-client.apps.example";
inline constexpr char kClientSecret[] = "test-client-secret";

// The suite's configuration: three accounts (alice by password, bob, and one by refresh token),
// their printers and two jobs queued at the first start.
inline ServiceConfig TestConfig(const Knobs& knobs) {
  ServiceConfig config;
  config.service = {{"access_token_lifetime", std::to_string(knobs.accessTokenLifetime)},
                    {"rotate_login_token_every", std::to_string(knobs.rotateEvery)}};
  if (knobs.loginSessionLifetime != 0) {
    config.service.emplace_back("login_session_lifetime", std::to_string(knobs.loginSessionLifetime));
  }
  if (knobs.logMaxBytes != 0) config.service.emplace_back("log_max_bytes", std::to_string(knobs.logMaxBytes));
  if (knobs.inspectorRows != 0) config.service.emplace_back("inspector_rows", std::to_string(knobs.inspectorRows));
  config.clientId = kClientId;
  config.clientSecret = kClientSecret;
  config.accounts = {{"alice@example.com", kAlicePassword, ""},
                     {"bob@example.com", "bob-password", ""},
                     {"oauth@example.com", "", kRefreshToken}};
  config.printers = {{"alice-1", "Alice One", "alice@example.com"},
                     {"alice-2", "", "alice@example.com"},
                     {"bob-1", "", "bob@example.com"},
                     {"oauth-1", "", "oauth@example.com"}};
  config.jobs = {{"alice-1", "First", "first.pdf"}, {"bob-1", "", "bob.pdf"}};
  return config;
}

inline std::string ConfigText(const Knobs& knobs) { return TestConfig(knobs).Text(); }

class Service {
 public:
  // Writes the test configuration (and its PDFs) into a folder of its own.
  explicit Service(const Knobs& knobs = Knobs{}) {
    WriteFile(dir_.File("first.pdf"), PdfBytes("first"));
    WriteFile(dir_.File("bob.pdf"), PdfBytes("bob"));
    WriteFile(dir_.File("service.conf"), ConfigText(knobs));
    config_ = dir_.File("service.conf");
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Every run ends with a clean stop; a sanitizer's report at exit shows up here as a failure.
  ~Service() {
    if (process_.running() && Stop() != 0) ADD_FAILURE() << "the service did not stop cleanly: " << Stderr();
  }

  void UseConfig(const std::string& path) { config_ = path; }
  std::string State() const { return dir_.File("state"); }
  std::string ReadyFile() const { return process_.ReadyFile(); }
  std::string Dir(const std::string& name) const { return dir_.File(name); }
  std::string Stderr() const { return process_.Stderr(); }

  // Runs the service with the test options and `extra`. Returns once it listens (true) or has
  // exited (false, `exitStatus` set).
  bool Start(const std::vector<std::string>& extra = {}) {
    // A stop waits for idle connections to time out; the tests' clients keep theirs open.
    std::vector<std::string> args{"--config", config_, "--state", State(), "--port", "0", "--idle-timeout", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    const bool started = process_.Start(args);
    exitStatus = process_.exitStatus();
    return started;
  }

  // Sends `signo` and waits for the process. Returns its exit status (128 + signal when killed),
  // or -1 when it did not end within `timeout`.
  int Stop(int signo = SIGTERM, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    return process_.Stop(signo, timeout);
  }

  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port()) + path;
  }
  std::string CaFile() const { return State() + "/ca.pem"; }

  int exitStatus = -1;

 private:
  cptest::TempDir dir_;
  std::string config_;
  cptest::LocalServiceProcess process_{LOCAL_SERVICE_BIN, dir_.path()};
};

// ---- Signing in ---------------------------------------------------------------------------------

inline std::string SignIn(Client& client, const Service& service, const std::string& email,
                          const std::string& password) {
  const Response reply = client.Post(service.Url("/accounts/ClientLogin"), LoginForm(email, password));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return LoginLine(reply.body, "Auth");
}

inline std::string AccessToken(Client& client, const Service& service) {
  const Response reply =
      client.Post(service.Url("/o/oauth2/token"), GrantForm(kClientId, kClientSecret, kRefreshToken));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Str(Parse(reply).get(), "access_token");
}

// ---- The console's API ------------------------------------------------------------------------------

inline std::string ConsoleToken(const Service& service) {
  return ReadFile(service.State() + "/console-token").substr(0, 64);
}
inline std::vector<std::string> ConsoleCookie(const std::string& token) {
  return {"Cookie: cloudprint_console=" + token};
}

// The console's state answer, each list's items as their members' texts (numbers as integers).
struct ConsoleState {
  std::vector<std::map<std::string, std::string>> printers, jobs, requests, scenarios;
};

inline ConsoleState ReadConsoleState(const Response& reply) {
  ConsoleState state;
  Json body = Parse(reply);
  const std::pair<const char*, std::vector<std::map<std::string, std::string>>*> lists[] = {
      {"printers", &state.printers},
      {"jobs", &state.jobs},
      {"requests", &state.requests},
      {"scenarios", &state.scenarios}};
  for (const auto& [name, out] : lists) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body.get(), name)) {
      std::map<std::string, std::string> fields;
      const cJSON* field = nullptr;
      cJSON_ArrayForEach(field, item) {
        fields[field->string] =
            cJSON_IsString(field) ? field->valuestring : std::to_string(static_cast<long long>(field->valuedouble));
      }
      out->push_back(fields);
    }
  }
  return state;
}

}  // namespace cptest

#endif
