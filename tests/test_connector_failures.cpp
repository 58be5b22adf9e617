// The connector command as a user runs it, built against the library with the test endpoints:
// each way it can fail gives one line on standard error that names the cause, the exit status
// says which kind it was, and no summary follows a failed setup; with --json every line is one
// object for a printer, a job or a failure.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/local_service_process.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "util/cjson_handles.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the connector binary as a child process against a local service process and compares its
// standard output, standard error and exit status with exact text. The fixture writes a
// configuration with one account, one printer and one job, and both processes meet on the
// compile-time port CPTEST_PORT, so a service has to be stopped before the next one can start. One
// test walks a table of failures and sets or removes the account record before each run. The other
// parses the --json output line by line, first with no service listening and then with one.
const std::string kPort = std::to_string(CPTEST_PORT);
const std::string kEmail = "failures.user@example.com";
const std::string kPassword = "right-password";
const std::string kRefreshToken = "failures-refresh-token-01";

// What the connector finds at its addresses: no listener, a certificate from the CA it trusts, or
// a certificate from a CA it has not been given.
enum class Service { kDown, kTrusted, kOwnCa };

class ConnectorCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service refuses to start when a [job] file is missing or is not a PDF, so this file has
    // to exist, and open with %PDF-, before StartService runs.
    WriteFileIn("job.pdf", "%PDF-1.4\n% the only job\n%%EOF\n");
    // The account holds both a password and a refresh token, so either kind of sign-in can
    // succeed; which one a run uses depends on the account record written for the connector.
    WriteFileIn("service.conf", "[account " + kEmail + "]\npassword = " + kPassword + "\nrefresh_token = " +
                                    kRefreshToken + "\n[printer f-laser]\nname = Office Laser\nowner = " + kEmail +
                                    "\n[job]\nprinter = f-laser\ntitle = Only job\nfile = job.pdf\n");
    // The section carries the printer's name from service.conf, not its id f-laser. The JSON test
    // relies on this printer coming out as enabled.
    cptest::WritePrinterConf(
        "[Office Laser]\nenable google cloud print = on\ndriver = laser-ps\ndriver brand = Example\n");
    downloads_ = dir_.File("downloads") + "/";
    // The folder has to exist, because a missing download folder is a setup failure of its own in
    // the table below.
    mkdir(downloads_.c_str(), 0700);
  }
  void TearDown() override {
    // The JSON test leaves its service running for this stop. The table stops its service after
    // each case, so nothing is running here then.
    if (service_.running()) {
      EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
    }
  }

  void WriteFileIn(const std::string& name, const std::string& content) { cptest::WriteFile(dir_.File(name), content); }

  // kTrusted: the test run's CA, which the library trusts; kOwnCa: a CA the service makes itself.
  bool StartService(Service kind) {
    // Both endpoint hosts are added to the certificate's names; without them the connector would
    // fail on the host name, and the trusted cases could not get past TLS.
    std::vector<std::string> args{"--config", dir_.File("service.conf"), "--port", kPort,
                                  "--name",   CPTEST_LOGIN_HOST,         "--name", CPTEST_SERVICE_HOST};
    // A service keeps the CA it makes in its state folder, so the own-CA run gets a folder apart
    // from the one the trusted runs share.
    args.insert(args.end(), {"--state", dir_.File(kind == Service::kOwnCa ? "state-own-ca" : "state")});
    if (kind == Service::kTrusted) {
      args.insert(args.end(), {"--ca-cert", cptest::PkiDir() + "/ca.pem", "--ca-key", cptest::PkiDir() + "/ca.key"});
    }
    // The connector's addresses carry CPTEST_PORT, as the expected URLs show, so the service
    // cannot take whatever port is free.
    if (service_.StartOnFixedPort(args)) return true;
    // A fatal assertion cannot be used in a function that returns a value. This records the
    // reason, and the caller's ASSERT_TRUE ends the test.
    ADD_FAILURE() << service_.Stderr();
    return false;
  }

  cptest::ProcessResult Connector(std::vector<std::string> args) {
    args.insert(args.begin(), CPTEST_CONNECTOR_BIN);
    return cptest::RunProcess(cptest::CommandLine(args), "");
  }

  cptest::TempDir dir_;
  // Built from dir_.path(), so it must stay declared after dir_; it is then also destroyed before
  // the folder.
  cptest::LocalServiceProcess service_{LOCAL_SERVICE_BIN, dir_.path()};
  std::string downloads_;
};

// Skips the newlines at the end, then looks back for the newline before the last text. For
// "a\nb\n", end is 2 and start is 1, so substr(2, 1) gives "b". Empty text, or newlines alone,
// gives "".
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
  // The failure expected with this address is labelled search, not sign-in: the run gets past
  // signing in and then meets a 404, so it still prints a summary.
  const std::string badServiceUrl = "https://" CPTEST_SERVICE_HOST ":" + kPort + "/nothing/";
  const std::string kSignInLine = "account: password login\n";
  // What each failure line names as tried: the URL, and for a certificate the CA it was checked with.
  const std::string kProbed = " at https://" CPTEST_SERVICE_HOST ":" + kPort + "/cloudprint/search";
  const std::string kCa = " (CA bundle " + cptest::PkiDir() + "/ca.pem, CA folder " + cptest::PkiDir() + "/)";
  struct Case {
    const char* what;
    Service service;
    std::string password, refreshToken;  // the account record; both empty: no record at all
    std::vector<std::string> args;
    std::string err;  // exactly, on standard error
    std::string out;  // exactly, on standard output ("*": ends with the summary line)
    // 3 stands for a service that cannot be reached; the other failures in the table end with 1.
    int status;
  };
  // The expected output shows how far each run gets. An empty one fails before the account line is
  // printed, one with an account line fails while signing in, and "*" reaches the summary. A
  // record with a refresh token and no password makes the connector choose OAuth.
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
       "! sign-in: credentials refused (the sign-in answered 403 Forbidden and gave no token) at "
       "https://" CPTEST_LOGIN_HOST ":" +
           kPort + "/accounts/ClientLogin\n",
       kSignInLine,
       1},
      {"revoked refresh token",
       Service::kTrusted,
       "",
       "revoked-token",
       {"--download-dir", downloads_},
       "! sign-in: credentials refused (the token renewal answered 400 Bad Request and gave no token) at "
       "https://127.0.0.1:" +
           kPort + "/o/oauth2/token\n",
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
    // The record is set or removed for each case, so that no case depends on what the one before
    // it left.
    if (c.password.empty() && c.refreshToken.empty()) {
      cptest::RemoveAccount();
    } else {
      cptest::WriteAccount(kEmail, c.password, c.refreshToken);
    }
    const cptest::ProcessResult run = Connector(c.args);
    // The checks from here to Stop() are non-fatal: leaving the loop early would skip that stop
    // and the remaining cases.
    EXPECT_EQ(run.err, c.err);
    if (c.out == "*") {
      // rfind with position 0 can match only at the start, so this is a prefix test; the end of
      // the summary line stays unchecked.
      EXPECT_EQ(LastLine(run.out).rfind("summary: 0 printer(s) found, 0 enabled; 0 job(s) done, 0 failed;", 0), 0u)
          << run.out;
    } else {
      EXPECT_EQ(run.out, c.out) << "no summary after a failed setup";
    }
    EXPECT_EQ(run.status, c.status);
    if (service_.running()) {
      // The next case needs the fixed port, and "service down" needs it without a listener.
      EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
    }
  }
}

// With --json a script reads one object per line, each with its time: the printer, the job with
// its outcome, the summary; a failure is an object too, on standard error, with its cause,
// libcurl's code and the URL tried.
TEST_F(ConnectorCommand, JsonGivesOneObjectPerPrinterJobAndFailure) {
  // The pattern includes the opening brace, so replacing a match with "{" cuts out the time and
  // leaves an object that can be compared as exact text.
  const std::regex time("\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\",");
  cptest::WriteAccount(kEmail, kPassword, "");
  // No service has been started yet, so this run meets a closed port.
  const cptest::ProcessResult down = Connector({"--download-dir", downloads_, "--json"});
  EXPECT_EQ(down.status, 3);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(std::regex_replace(down.err, time, "{"),
            "{\"failure\":\"sign-in\",\"cause\":\"unreachable\",\"code\":-7,\"message\":\"Couldn't connect to "
            "server\",\"url\":\"https://" CPTEST_SERVICE_HOST ":" +
                kPort + "/cloudprint/search\"}\n");

  ASSERT_TRUE(StartService(Service::kTrusted));
  const cptest::ProcessResult run = Connector({"--download-dir", downloads_, "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, time)) << "the time comes first: " << line;
    cloudprint::Owned<cJSON> object(cJSON_Parse(line.c_str()));
    // cJSON_Parse gives null for a malformed line and cJSON_IsObject(nullptr) is false, so this
    // one check covers both bad syntax and a value that is not an object.
    ASSERT_TRUE(cJSON_IsObject(object.get())) << line;
    const auto member = [&](const char* name) { return cJSON_GetObjectItemCaseSensitive(object.get(), name); };
    // The kind of an object is told by its members. A job may name its printer too, so "printer"
    // counts as a printer object only when "job" is absent.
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
  // Comparing the whole list checks the order and that nothing came twice or was left out.
  EXPECT_EQ(kinds, (std::vector<std::string>{"printer", "job", "summary"})) << run.out;
}

}  // namespace
