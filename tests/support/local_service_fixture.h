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

// A PDF in name only, with every byte value in it, so any re-encoding on the way shows.
inline std::string PdfBytes(const std::string& tag) {
  std::string pdf = "%PDF-1.4\n% " + tag + "\n";
  for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
  return pdf + "\n%%EOF\n";
}

inline std::string ConfigText(const Knobs& knobs) {
  std::string service = "[service]\naccess_token_lifetime = " + std::to_string(knobs.accessTokenLifetime) +
                        "\nrotate_login_token_every = " + std::to_string(knobs.rotateEvery) + "\n";
  if (knobs.loginSessionLifetime != 0) {
    service += "login_session_lifetime = " + std::to_string(knobs.loginSessionLifetime) + "\n";
  }
  if (knobs.logMaxBytes != 0) service += "log_max_bytes = " + std::to_string(knobs.logMaxBytes) + "\n";
  if (knobs.inspectorRows != 0) service += "inspector_rows = " + std::to_string(knobs.inspectorRows) + "\n";
  return service +
         "[oauth-client]\n"
         "client_id = " +
         kClientId +
         "\n"
         "client_secret = " +
         kClientSecret +
         "\n"
         "[account alice@example.com]\n"
         "password = " +
         kAlicePassword +
         "\n"
         "[account bob@example.com]\n"
         "password = bob-password\n"
         "[account oauth@example.com]\n"
         "refresh_token = " +
         kRefreshToken +
         "\n"
         "[printer alice-1]\nname = Alice One\nowner = alice@example.com\n"
         "[printer alice-2]\nowner = alice@example.com\n"
         "[printer bob-1]\nowner = bob@example.com\n"
         "[printer oauth-1]\nowner = oauth@example.com\n"
         "[job]\nprinter = alice-1\ntitle = First\nfile = first.pdf\n"
         "[job]\nprinter = bob-1\nfile = bob.pdf\n";
}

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

// The login form in the library's field order, with Email and Passwd escaped as the library does.
inline std::string LoginForm(const std::string& email, const std::string& password,
                             const std::string& service = "cloudprint") {
  return "accountType=HOSTED_OR_GOOGLE&Email=" + Escape(email) + "&Passwd=" + Escape(password) + "&service=" + service +
         "&source=Orvanta-CloudPrintProxy-001";
}

// The refresh-token grant, its values unescaped as the library sends them.
inline std::string GrantForm(const std::string& clientId, const std::string& secret, const std::string& refreshToken,
                             const std::string& grantType = "refresh_token") {
  return "client_id=" + clientId + "&client_secret=" + secret + "&refresh_token=" + refreshToken +
         "&grant_type=" + grantType;
}

// The value of a "NAME=" line of the login reply, or "".
inline std::string LoginLine(const std::string& body, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t at = body.rfind("\n" + prefix);
  at = body.compare(0, prefix.size(), prefix) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
  if (at == std::string::npos) return "";
  const std::size_t end = body.find('\n', at);
  return body.substr(at + prefix.size(), end - at - prefix.size());
}

inline std::string SignIn(Client& client, const Service& service, const std::string& email,
                          const std::string& password) {
  const Reply reply = client.Post(service.Url("/accounts/ClientLogin"), LoginForm(email, password));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return LoginLine(reply.body, "Auth");
}

inline std::vector<std::string> PasswordHeaders(const std::string& auth) {
  return {"X-CloudPrint-Proxy: Orvanta", "Authorization: GoogleLogin auth=" + auth};
}

inline std::string AccessToken(Client& client, const Service& service) {
  const Reply reply = client.Post(service.Url("/o/oauth2/token"), GrantForm(kClientId, kClientSecret, kRefreshToken));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Str(Parse(reply).get(), "access_token");
}

inline std::vector<std::string> OAuthHeaders(const std::string& token) { return {"Authorization: OAuth " + token}; }

// The jobs of a "jobs" or "fetch" answer, as (id, title, status, fileUrl).
struct JobView {
  std::string id, title, status, fileUrl, message;
};
inline std::vector<JobView> Jobs(const Reply& reply) {
  std::vector<JobView> out;
  Json body = Parse(reply);
  const cJSON* job = nullptr;
  cJSON_ArrayForEach(job, cJSON_GetObjectItemCaseSensitive(body.get(), "jobs")) {
    out.push_back({Str(job, "id"), Str(job, "title"), Str(job, "status"), Str(job, "fileUrl"), Str(job, "message")});
  }
  return out;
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

inline ConsoleState ReadConsoleState(const Reply& reply) {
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
