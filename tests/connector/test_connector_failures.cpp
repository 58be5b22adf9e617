// The connector command as a user runs it, built against the library with the test endpoints:
// each way it can fail gives one line on standard error that names the cause, the exit status
// says which kind it was, and no summary follows a failed setup; with --json every line is one
// object for a printer, a job or a failure.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/account_client.h"
#include "support/endpoints.h"
#include "support/local_service_process.h"
#include "support/run_process.h"
#include "support/service_config.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "util/cjson_handles.h"

extern char** environ;

namespace {

using cptest::FolderEntries;
using cptest::Occurrences;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kEmail = "failures.user@example.com";
const std::string kPassword = "right-password";
const std::string kRefreshToken = "failures-refresh-token-01";
const std::string kJobTitle = "Only job";

enum class Service { kDown, kTrusted, kOwnCa };

class ConnectorCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileIn("job.pdf", "%PDF-1.4\n% the only job\n%%EOF\n");
    cptest::ServiceConfig config;
    config.accounts = {{kEmail, kPassword, kRefreshToken}};
    config.printers = {{"f-laser", "Office Laser", kEmail}};
    config.jobs = {{"f-laser", kJobTitle, "job.pdf"}};
    WriteFileIn("service.conf", config.Text());
    cptest::WritePrinterConf(
        "[Office Laser]\nenable google cloud print = on\ndriver = laser-ps\ndriver brand = Example\n");
    downloads_ = dir_.File("downloads") + "/";
    mkdir(downloads_.c_str(), 0700);
  }
  void TearDown() override {
    if (service_.running()) {
      EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
    }
  }

  void WriteFileIn(const std::string& name, const std::string& content) { cptest::WriteFile(dir_.File(name), content); }

  // kTrusted: the test run's CA, which the library trusts; kOwnCa: a CA the service makes itself.
  // The scenarios are armed from the start; `state` names the state folder when it is not the default.
  bool StartService(Service kind, const std::vector<std::string>& scenarios = {}, std::string state = "") {
    if (state.empty()) state = kind == Service::kOwnCa ? "state-own-ca" : "state";
    std::vector<std::string> args = cptest::EndpointServiceArgs(kind == Service::kTrusted);
    args.insert(args.end(), {"--config", dir_.File("service.conf"), "--state", dir_.File(state)});
    for (const std::string& scenario : scenarios) args.insert(args.end(), {"--scenario", scenario});
    if (service_.StartOnFixedPort(args)) return true;
    ADD_FAILURE() << service_.Stderr();
    return false;
  }

  // The connector started in the background, its standard output and error in the files named
  // (an empty name leaves that stream as it is); 0 when it could not start.
  pid_t SpawnConnector(std::vector<std::string> args, const std::string& out, const std::string& err) {
    args.insert(args.begin(), CPTEST_CONNECTOR_BIN);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (!out.empty()) posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err.empty()) posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(spawned, 0) << argv[0];
    return spawned == 0 ? pid : 0;
  }

  cptest::ProcessResult Connector(std::vector<std::string> args) {
    args.insert(args.begin(), CPTEST_CONNECTOR_BIN);
    return cptest::RunProcess(cptest::CommandLine(args), "");
  }

  cptest::TempDir dir_;
  cptest::LocalServiceProcess service_{LOCAL_SERVICE_BIN, dir_.path()};
  std::string downloads_;
};

std::string LastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST_F(ConnectorCommand, EachFailureLineNamesItsCauseAndTheExitStatusItsKind) {
  const std::string missingFolder = dir_.File("no-such-folder") + "/";
  const std::string missingConf = dir_.File("no-printer.conf");
  // The service's host and port, with a path the service does not serve.
  std::string badServiceUrl = cptest::ServiceUrl();
  badServiceUrl.replace(badServiceUrl.rfind("cloudprint/"), std::string::npos, "nothing/");
  const std::string kSignInLine = "account: password login\n";
  // What each failure line names as tried: the URL, and for a certificate the CA it was checked with.
  const std::string kProbed = " at " + cptest::ServiceUrl("search");
  const std::string kCa = " (CA bundle " + cptest::PkiDir() + "/ca.pem, CA folder " + cptest::PkiDir() + "/)";
  struct Case {
    const char* what;
    Service service;
    std::string password, refreshToken;  // the account record; both empty: no record at all
    std::vector<std::string> args;
    std::string err;  // exactly, on standard error
    std::string out;  // exactly, on standard output ("*": ends with the summary line)
    int status;
  };
  const std::vector<Case> kCases = {
      {"no account record",
       Service::kTrusted,
       "",
       "",
       {"--download-dir", downloads_},
       "! sign-in: local problem: no registered account (the account record cannot be read)\n",
       "",
       1},
      {"no download folder",
       Service::kTrusted,
       kPassword,
       "",
       {"--download-dir", missingFolder},
       "! setup: local problem: download folder " + missingFolder + ": not an existing folder\n",
       "",
       1},
      {"unreadable printer configuration",
       Service::kTrusted,
       kPassword,
       "",
       {"--download-dir", downloads_, "--print-with-cups", "--printer-conf", missingConf},
       "! setup: local problem: printer configuration " + missingConf + ": cannot be read\n",
       "",
       1},
      {"service down",
       Service::kDown,
       kPassword,
       "",
       {"--download-dir", downloads_},
       "! sign-in: service unreachable (-7: Couldn't connect to server)" + kProbed + "\n",
       kSignInLine,
       3},
      {"certificate of another CA",
       Service::kOwnCa,
       kPassword,
       "",
       {"--download-dir", downloads_},
       "! sign-in: TLS verification failed (-60: SSL peer certificate or SSH remote key was not OK)" + kProbed + kCa +
           "\n",
       kSignInLine,
       1},
      {"wrong password",
       Service::kTrusted,
       "wrong-password",
       "",
       {"--download-dir", downloads_},
       "! sign-in: credentials refused (the sign-in answered 403 Forbidden and gave no token) at " +
           cptest::LoginUrl() + "\n",
       kSignInLine,
       1},
      {"revoked refresh token",
       Service::kTrusted,
       "",
       "revoked-token",
       {"--download-dir", downloads_},
       "! sign-in: credentials refused (the token renewal answered 400 Bad Request and gave no token) at " +
           cptest::TokenUrl() + "\n",
       "account: OAuth (refresh token)\n",
       1},
      {"service answers an error",
       Service::kTrusted,
       kPassword,
       "",
       {"--download-dir", downloads_, "--service-url", badServiceUrl},
       "! search: service answered an error (HTTP 404: Not Found) at " + badServiceUrl + "search\n",
       "*",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.service != Service::kDown) {
      ASSERT_TRUE(StartService(c.service));
    }
    if (c.password.empty() && c.refreshToken.empty()) {
      cptest::RemoveAccount();
    } else {
      cptest::WriteAccount(kEmail, c.password, c.refreshToken);
    }
    const cptest::ProcessResult run = Connector(c.args);
    EXPECT_EQ(run.err, c.err);
    if (c.out == "*") {
      EXPECT_EQ(LastLine(run.out).rfind("summary: 0 printer(s) found, 0 enabled; 0 job(s) done, 0 failed;", 0), 0u)
          << run.out;
    } else {
      EXPECT_EQ(run.out, c.out) << "no summary after a failed setup";
    }
    EXPECT_EQ(run.status, c.status);
    if (service_.running()) {
      EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
    }
  }
}

// With --json a script reads one object per line, each with its time: the printer, the job with
// its outcome, the summary; a failure is an object too, on standard error, with its cause,
// libcurl's code and the URL tried.
TEST_F(ConnectorCommand, JsonGivesOneObjectPerPrinterJobAndFailure) {
  const std::regex time("\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",");
  cptest::WriteAccount(kEmail, kPassword, "");
  const cptest::ProcessResult down = Connector({"--download-dir", downloads_, "--json"});
  EXPECT_EQ(down.status, 3);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(std::regex_replace(down.err, time, "{"),
            "{\"failure\":\"sign-in\",\"cause\":\"unreachable\",\"code\":-7,\"message\":\"Couldn't connect to "
            "server\",\"url\":\"" +
                cptest::ServiceUrl("search") + "\"}\n");

  ASSERT_TRUE(StartService(Service::kTrusted));
  const cptest::ProcessResult run = Connector({"--download-dir", downloads_, "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, time)) << "the time comes first: " << line;
    cloudprint::Owned<cJSON> object(cJSON_Parse(line.c_str()));
    ASSERT_TRUE(cJSON_IsObject(object.get())) << line;
    const auto member = [&](const char* name) { return cJSON_GetObjectItemCaseSensitive(object.get(), name); };
    if (member("summary") != nullptr) {
      kinds.push_back("summary");
      EXPECT_STREQ(cJSON_GetStringValue(member("summary")), "run");
      EXPECT_EQ(cJSON_GetNumberValue(member("jobs_done")), 1);
      EXPECT_EQ(cJSON_GetNumberValue(member("jobs_failed")), 0);
    } else if (member("printer") != nullptr && member("job") == nullptr) {
      kinds.push_back("printer");
      EXPECT_STREQ(cJSON_GetStringValue(member("printer")), "Office Laser");
      EXPECT_TRUE(cJSON_IsTrue(member("enabled")));
    } else {
      kinds.push_back("job");
      EXPECT_STREQ(cJSON_GetStringValue(member("title")), "Only job");
      EXPECT_STREQ(cJSON_GetStringValue(member("status")), "DONE");
      EXPECT_TRUE(cJSON_IsTrue(member("reported")));
      const char* file = cJSON_GetStringValue(member("file"));
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(cptest::ReadFile(file), cptest::ReadFile(dir_.File("job.pdf")));
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"printer", "job", "summary"})) << run.out;
}

// ---- Passing and lasting failures ------------------------------------------------------------------

// The only job as the account's user sees it at the service: "STATUS: message".
std::string JobAtService() {
  cptest::AccountClient user;
  if (!user.SignIn(kEmail, kPassword)) return "no sign-in";
  const cptest::JobView job = user.Jobs()[kJobTitle];
  return (job.status.empty() ? "?" : job.status) + ": " + job.message;
}

// A job whose download meets a passing fault stays with the service and prints on a later run,
// once; a lasting one ends ERROR at once with what the download answered.
TEST_F(ConnectorCommand, APassingFaultLeavesTheJobForLaterAndALastingOneEndsItWithTheCause) {
  struct Case {
    const char* what;
    std::vector<std::string> scenarios;
    std::vector<int> statuses;  // the exit status of each run, in turn
    std::string firstLine;      // a job line of the first run that reaches the job
    std::string end;            // the job at the service after the last run
    bool printed;
    std::size_t renewals = 0;  // sign-ins beyond one per run: access renewed after a refusal
  };
  const std::vector<Case> kCases = {
      {"fetch answered 503, then the download cut after 100 bytes",
       {"kind=status&call=fetch&count=1&status=503", "kind=drop&call=download&count=1&at=10"},
       {1, 4, 0},
       "left with the service to be tried again (attempt 1 of 5), download failed (-18: Transferred a partial file)",
       "DONE: ",
       true},
      {"download answered 500",
       {"kind=status&call=download&count=1&status=500"},
       {4, 0},
       "left with the service to be tried again (attempt 1 of 5), download answered 500 Internal Server Error",
       "DONE: ",
       true},
      // Access the service stopped honouring is renewed and the download made again, as for any call.
      {"download answered 403",
       {"kind=status&call=download&count=1&status=403"},
       {0},
       "download: access refused (403 Forbidden), renewing it",
       "DONE: ",
       true,
       1},
      {"download answered 405",
       {"kind=status&call=download&count=1&status=405"},
       {1},
       "ERROR, download answered 405 Method Not Allowed",
       "ERROR: download answered 405 Method Not Allowed",
       false},
      {"not a PDF",
       {"kind=not-pdf&call=download&count=1"},
       {1},
       "ERROR, download refused: not a PDF",
       "ERROR: download refused: not a PDF",
       false},
  };
  cptest::WriteAccount(kEmail, kPassword, "");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string downloads = dir_.File(std::string("dl-") + std::to_string(&c - kCases.data())) + "/";
    mkdir(downloads.c_str(), 0700);
    ASSERT_TRUE(StartService(Service::kTrusted, c.scenarios, "state-" + downloads.substr(downloads.size() - 2, 1)));
    std::string said;
    for (const int status : c.statuses) {
      const cptest::ProcessResult run = Connector({"--download-dir", downloads});
      said += run.out + run.err;
      EXPECT_EQ(run.status, status) << run.out << run.err << service_.Stderr();
    }
    EXPECT_NE(said.find(c.firstLine), std::string::npos) << said;
    EXPECT_EQ(JobAtService(), c.end);
    // One copy of the document, or none; nothing else in the folder.
    const std::vector<std::string> files = FolderEntries(downloads);
    std::size_t pdfs = 0;
    for (const std::string& name : files) {
      if (name.rfind("cloud_print_", 0) == 0) {
        ++pdfs;
        EXPECT_EQ(cptest::ReadFile(downloads + name), cptest::ReadFile(dir_.File("job.pdf")));
      } else {
        ADD_FAILURE() << "left in the folder: " << name;
      }
    }
    EXPECT_EQ(pdfs, c.printed ? 1u : 0u) << said;
    // One sign-in per run (and the check's own); a 5xx or a cut transfer is no reason to sign in again.
    EXPECT_EQ(Occurrences(service_.Stderr(), "POST /accounts/ClientLogin 200"), c.statuses.size() + c.renewals + 1);
    EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
  }
}

// A refused password is not asked again at the polling rate: one sign-in, one line (or with
// --json one watch object) saying when the next one is, and the summary counts the failure.
TEST_F(ConnectorCommand, ARefusedSignInBacksOffAndTheSummaryCountsIt) {
  ASSERT_TRUE(StartService(Service::kTrusted));
  cptest::WriteAccount(kEmail, "wrong-password", "");
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "lines");
    const std::string out = dir_.File("watch.out");
    const std::string err = dir_.File("watch.err");
    const std::size_t signInsBefore = Occurrences(service_.Stderr(), "POST /accounts/ClientLogin 403");
    std::vector<std::string> args{"--download-dir", downloads_, "--watch", "--interval", "0.1"};
    if (json) args.push_back("--json");
    const pid_t pid = SpawnConnector(args, out, err);
    ASSERT_NE(pid, 0);
    // Forty polling intervals.
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline && cptest::ReadFile(out).find("credentials refused") == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(milliseconds(4000));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string said = cptest::ReadFile(out);
    EXPECT_EQ(Occurrences(service_.Stderr(), "POST /accounts/ClientLogin 403") - signInsBefore, 1u) << said;
    EXPECT_EQ(Occurrences(said, "credentials refused: next sign-in at "), 1u) << said;
    EXPECT_EQ(Occurrences(cptest::ReadFile(err), json ? "\"cause\":\"credentials\"" : "! sign-in: credentials refused"),
              1u)
        << cptest::ReadFile(err);
    if (!json) {
      EXPECT_NE(said.find("job(s) done, 0 failed, 0 left to be tried again; 1 failure(s) in all\n"), std::string::npos)
          << said;
      continue;
    }
    // Every line is an object; the refusal is a watch state of its own, the failure is counted.
    std::istringstream lines(said);
    std::vector<std::string> watchStates;
    double failures = -1;
    for (std::string line; std::getline(lines, line);) {
      cloudprint::Owned<cJSON> object(cJSON_Parse(line.c_str()));
      ASSERT_TRUE(cJSON_IsObject(object.get())) << line;
      const cJSON* watch = cJSON_GetObjectItemCaseSensitive(object.get(), "watch");
      if (cJSON_IsString(watch)) watchStates.push_back(watch->valuestring);
      if (cJSON_GetObjectItemCaseSensitive(object.get(), "summary") != nullptr) {
        failures = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(object.get(), "failures"));
      }
    }
    EXPECT_EQ(watchStates, (std::vector<std::string>{"started", "credentials refused", "stopped"})) << said;
    EXPECT_EQ(failures, 1) << said;
  }
}

// Ctrl-C during a download: the job under way is finished, reported, and no response file stays.
TEST_F(ConnectorCommand, SigintDuringADownloadFinishesTheJobAndLeavesNoResponseFiles) {
  cptest::WriteAccount(kEmail, kPassword, "");
  ASSERT_TRUE(StartService(Service::kTrusted, {"kind=delay&call=download&seconds=3"}));
  const std::string out = dir_.File("once.out");
  const pid_t pid = SpawnConnector({"--download-dir", downloads_}, out, "");
  ASSERT_NE(pid, 0);
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < deadline && JobAtService() != "IN_PROGRESS: ") {
    std::this_thread::sleep_for(milliseconds(50));
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string said = cptest::ReadFile(out);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  // Saving without CUPS, the download is the job: finished, not taken back.
  EXPECT_EQ(JobAtService(), "DONE: ") << said;
  EXPECT_EQ(FolderEntries(downloads_).size(), 1u) << said;
  char header[512];
  std::snprintf(header, sizeof header, CPTEST_HEADER_FILE_FORMAT, static_cast<unsigned>(pid));
  EXPECT_FALSE(cptest::FileExists(header)) << header;
}

// A second Ctrl-C stops at once, and says what it leaves behind.
TEST_F(ConnectorCommand, ASecondSigintStopsAtOnceAndSaysWhatItLeaves) {
  cptest::WriteAccount(kEmail, kPassword, "");
  ASSERT_TRUE(StartService(Service::kTrusted, {"kind=delay&call=download&seconds=10"}));
  const std::string err = dir_.File("twice.err");
  const pid_t pid = SpawnConnector({"--download-dir", downloads_}, "", err);
  ASSERT_NE(pid, 0);
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  std::string seen;
  while (steady_clock::now() < deadline && (seen = JobAtService()) != "IN_PROGRESS: ") {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(seen, "IN_PROGRESS: ");
  const auto stopAt = steady_clock::now();
  kill(pid, SIGINT);
  // Two signals sent together would merge into one pending signal: the second comes apart.
  std::this_thread::sleep_for(milliseconds(200));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_LT(steady_clock::now() - stopAt, std::chrono::seconds(5)) << "not after the 10 s download";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  const std::string said = cptest::ReadFile(err);
  EXPECT_NE(said.find("cloudprint-connector: stopped at once; left behind: job "), std::string::npos) << said;
  EXPECT_NE(said.find(" stays IN_PROGRESS at the service (it is handed out again)\n"), std::string::npos) << said;
  char header[512];
  std::snprintf(header, sizeof header, CPTEST_HEADER_FILE_FORMAT, static_cast<unsigned>(pid));
  EXPECT_FALSE(cptest::FileExists(header)) << header;
}

}  // namespace
