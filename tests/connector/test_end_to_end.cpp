// The whole connector cycle as a device runs it: the example connector, linked in, against the
// real local service process over HTTPS on the endpoint port, once for each kind of account. Then
// what a user would check: the printed files against the submitted ones, how each job ended at
// the service, what is left in /tmp, and whether a secret reached the system log.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudprint.h"
#include "connector.h"
#include "support/account_client.h"
#include "support/captured_output.h"
#include "support/endpoints.h"
#include "support/https_client.h"
#include "support/local_service_process.h"
#include "support/log_capture.h"
#include "support/pdf_bytes.h"
#include "support/service_config.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "util/cjson_handles.h"
#include "util/libc_handles.h"
#include "watch.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

bool UnderValgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

using cptest::Escape;
using cptest::ReadFile;
using cptest::WriteFile;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kServiceUrl = cptest::ServiceUrl();

const std::string kPasswordEmail = "e2e.user@example.com";
const std::string kPassword = "s3cret+p@ss w&rd=%";  // arrives intact only when the login form escapes it
const std::string kOAuthEmail = "e2e.oauth@example.com";
const std::string kRefreshToken = "e2e-refresh-token.0123456789_abc~";

using cptest::PdfBytes;

// What the library under test decrypts its stored client credentials to: the service must know
// that client, and its secret is one more value the log must never show.
std::string ClientCredential(const char* stored) {
  char out[512] = {0};
  Decrypt(stored, out, static_cast<int>(sizeof out));
  return out;
}

// The service's printers and first jobs. Only "Office Laser" and "Lab Inkjet" are set up for cloud
// printing on the device; "Front Desk" is there but off, "Not Here" has no section at all.
struct FirstJob {
  const char* printer;
  const char* title;
  const char* file;
  size_t filler;
};
const FirstJob kFirstJobs[] = {
    {"pw-laser", "Welcome page", "welcome.pdf", 0},
    {"pw-laser", "Quarterly report", "report.pdf", 300000},  // many reads and writes per transfer
    {"pw-desk", "Desk memo", "memo.pdf", 0},
    {"oa-inkjet", "Lab sheet", "lab.pdf", 1000},
};

std::string ServiceConfig(long accessTokenLifetime = 3600) {
  cptest::ServiceConfig config;
  // Every other call of a login session replaces its token: a cycle that does not take the new
  // one over fails from its third call on.
  config.service = {{"access_token_lifetime", std::to_string(accessTokenLifetime)}, {"rotate_login_token_every", "2"}};
  config.clientId = ClientCredential(szOAuthClientID);
  config.clientSecret = ClientCredential(szOAuthClientSecret);
  config.accounts = {{kPasswordEmail, kPassword, ""}, {kOAuthEmail, "", kRefreshToken}};
  config.printers = {{"pw-laser", "Office Laser", kPasswordEmail},
                     {"pw-desk", "Front Desk", kPasswordEmail},
                     {"pw-other", "Not Here", kPasswordEmail},
                     {"oa-inkjet", "Lab Inkjet", kOAuthEmail}};
  for (const FirstJob& job : kFirstJobs) config.jobs.push_back({job.printer, job.title, job.file});
  return config.Text();
}

const char kPrinterConf[] =
    "[Office Laser]\n"
    "enable google cloud print = on\n"
    "driver = laser-ps\n"
    "driver brand = Example\n"
    "[Front Desk]\n"
    "enable google cloud print = off\n"
    "driver = laser-ps\n"
    "driver brand = Example\n"
    "[Lab Inkjet]\n"
    "enable google cloud print = ON\n"
    "driver = inkjet\n"
    "driver brand = Example\n";

// ---- The service process ----------------------------------------------------------------------

class Service {
 public:
  Service(const std::string& config, const std::string& dir) : dir_(dir), process_(LOCAL_SERVICE_BIN, dir) {
    WriteFile(dir_ + "/service.conf", config);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (process_.running() && Stop() != 0) ADD_FAILURE() << "the service did not stop cleanly: " << Stderr();
  }

  // Runs it on the endpoint port with the test run's CA, under both endpoint names. The port may
  // still be held for a moment by a test process of another build folder: then it tries again.
  bool Start() {
    std::vector<std::string> args = cptest::EndpointServiceArgs();
    args.insert(args.end(), {"--config", dir_ + "/service.conf", "--state", dir_ + "/state",
                             // A stop waits for idle connections to time out, and the library in
                             // this process keeps one.
                             "--idle-timeout", "2"});
    if (process_.StartOnFixedPort(args)) return true;
    ADD_FAILURE() << "the service did not start: " << Stderr();
    return false;
  }

  // SIGTERM, then its exit status; -1 when it had to be killed or was not running.
  int Stop() { return process_.Stop(); }

  std::string Stderr() const { return process_.Stderr(); }
  bool running() const { return process_.running(); }

 private:
  std::string dir_;
  cptest::LocalServiceProcess process_;
};

// ---- A user of the service ---------------------------------------------------------------------------

using cptest::Json;
using cptest::Parse;
using cptest::Response;
using cptest::Str;

using cptest::AccountClient;
using JobsByTitle = std::map<std::string, cptest::JobView>;

// The OAuth account's grant, with the client credentials the library under test holds.
bool Grant(AccountClient& user, const std::string& refreshToken) {
  return user.Grant(ClientCredential(szOAuthClientID), ClientCredential(szOAuthClientSecret), refreshToken);
}

// ---- One connector cycle and what it leaves ---------------------------------------------------------

struct Cycle {
  int result = 0;
  connector_summary summary{};
  std::string said;  // what the connector told its user
};

Cycle RunConnector(const std::string& downloadDir) {
  Cycle run;
  cptest::CapturedOutput out;
  connector_options options{};
  options.service_url = kServiceUrl.c_str();
  options.download_dir = downloadDir.c_str();
  options.out = out.stream();
  run.result = connector_run(&options, &run.summary);
  run.said = out.Take();
  return run;
}

// The contents of the files in a folder, sorted, so they compare as a set of documents.
std::vector<std::string> FolderContents(const std::string& dir) {
  std::vector<std::string> contents;
  for (const std::string& name : cptest::FolderEntries(dir)) contents.push_back(ReadFile(dir + "/" + name));
  std::sort(contents.begin(), contents.end());
  return contents;
}

// A response file's name as the library makes it for this process.
std::string OwnResponseFile(std::string format) {
  const std::size_t at = format.find("%u");
  if (at != std::string::npos) format.replace(at, 2, std::to_string(static_cast<unsigned>(getpid())));
  return format;
}

// The response files the library names for this process; none may outlive a cycle.
std::vector<std::string> LeftoverTempFiles() {
  std::vector<std::string> left;
  for (const std::string& path :
       {OwnResponseFile(CPTEST_HEADER_FILE_FORMAT), OwnResponseFile(CPTEST_BODY_FILE_FORMAT)}) {
    if (cptest::FileExists(path)) left.push_back(path);
  }
  return left;
}

// Secrets found in `text`: the given ones, raw or escaped, and any run of 32 or more hex digits
// (the shape of every login and access token the service hands out, replaced ones included).
std::vector<std::string> SecretsIn(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    if (text.find(secret) != std::string::npos) found.push_back(secret);
    if (Escape(secret) != secret && text.find(Escape(secret)) != std::string::npos) found.push_back(Escape(secret));
  }
  size_t run = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++run;
      continue;
    }
    if (run >= 32) found.push_back(text.substr(i - run, run));
    run = 0;
  }
  return found;
}

std::string LogText() {
  std::string text;
  for (const std::string& line : cptest::LogTexts()) text += line + "\n";
  return text;
}

// ---- The tests --------------------------------------------------------------------------------------

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks' own libcurl use must outlive the library's global cleanup at the end of a cycle.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    for (const FirstJob& job : kFirstJobs) {
      documents_[job.title] = PdfBytes(job.title, job.filler);
      WriteFile(dir_.File(job.file), documents_[job.title]);
    }
    service_ = std::make_unique<Service>(ServiceConfig(), dir_.path());
    ASSERT_TRUE(service_->Start());
    cptest::WritePrinterConf(kPrinterConf);
    ASSERT_TRUE(LeftoverTempFiles().empty()) << "left by an earlier process with this id";
  }
  void TearDown() override {
    if (service_ != nullptr && service_->running()) {
      EXPECT_EQ(service_->Stop(), 0) << service_->Stderr();
    }
    service_.reset();
    curl_global_cleanup();
  }

  // A new empty download folder.
  std::string Downloads(const std::string& name) {
    const std::string dir = dir_.File(name);
    mkdir(dir.c_str(), 0700);
    return dir + "/";
  }

  // Submits a document as the signed-in user and remembers it under its title.
  void Submit(AccountClient& client, const std::string& printerId, const std::string& title) {
    documents_[title] = PdfBytes(title, 5000);
    ASSERT_FALSE(client.Submit(printerId, title, documents_[title]).empty()) << title;
  }

  std::vector<std::string> DocumentsTitled(const std::vector<std::string>& titles) {
    std::vector<std::string> out;
    for (const std::string& title : titles) out.push_back(documents_.at(title));
    std::sort(out.begin(), out.end());
    return out;
  }

  long long BytesOf(const std::vector<std::string>& titles) {
    long long bytes = 0;
    for (const std::string& title : titles) bytes += static_cast<long long>(documents_.at(title).size());
    return bytes;
  }

  // Every secret of this test and every token the library holds after the run.
  static std::vector<std::string> Secrets(const std::vector<std::string>& more = {}) {
    std::vector<std::string> secrets{kPassword,
                                     kRefreshToken,
                                     ClientCredential(szOAuthClientSecret),
                                     gStrGoogleLogin.szAuth,
                                     gStrGoogleLogin.szSID,
                                     gStrGoogleLogin.szLSID};
    const std::string access = gszAccessToken;
    if (access.rfind("OAuth ", 0) == 0) secrets.push_back(access.substr(6));
    secrets.insert(secrets.end(), more.begin(), more.end());
    return secrets;
  }

  cptest::TempDir dir_;
  std::unique_ptr<Service> service_;
  std::map<std::string, std::string> documents_;  // title -> the bytes submitted
};

// One whole cycle per kind of account: every queued job of the printers the device enables prints,
// byte for byte, and nothing else; no secret reaches the log or the user; the next cycle finds
// nothing more to do.
struct AccountCase {
  const char* kind;
  std::string email, password, refreshToken;
  const char* printer;         // where the user submits one more job before the cycle
  const char* submittedTitle;  // that job's title
  std::vector<std::string> printed;
  int printersFound;
  std::map<std::string, std::string> leftAlone;  // title -> the status it keeps
  bool folderWithoutSlash;                       // the download folder named without its final "/"
};

// Names the case in test listings (instead of its bytes).
void PrintTo(const AccountCase& c, std::ostream* out) { *out << c.kind; }

class EndToEndAccount : public EndToEnd, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(EndToEndAccount, PrintsEveryQueuedJobOfItsEnabledPrintersAndNothingElse) {
  const AccountCase& c = GetParam();
  AccountClient user;
  ASSERT_TRUE(c.password.empty() ? Grant(user, c.refreshToken) : user.SignIn(c.email, c.password));
  Submit(user, c.printer, c.submittedTitle);
  cptest::WriteAccount(c.email, c.password, c.refreshToken);
  cptest::ClearLog();

  const std::string downloads = Downloads("downloads");
  const Cycle run = RunConnector(c.folderWithoutSlash ? downloads.substr(0, downloads.size() - 1) : downloads);
  SCOPED_TRACE(run.said);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.summary.printers_found, c.printersFound);
  EXPECT_EQ(run.summary.printers_enabled, 1);
  EXPECT_EQ(run.summary.jobs_done, static_cast<int>(c.printed.size()));
  EXPECT_EQ(run.summary.jobs_failed, 0);
  EXPECT_EQ(run.summary.bytes, BytesOf(c.printed));
  EXPECT_EQ(FolderContents(downloads), DocumentsTitled(c.printed));

  const JobsByTitle jobs = user.Jobs();
  ASSERT_EQ(jobs.size(), c.printed.size() + c.leftAlone.size());
  for (const std::string& title : c.printed) EXPECT_EQ(jobs.at(title).status, "DONE") << title;
  for (const auto& [title, status] : c.leftAlone) {
    EXPECT_EQ(jobs.at(title).status, status) << "a printer the device does not enable is left alone";
  }

  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
  const std::string log = LogText();
  EXPECT_EQ(SecretsIn(log, Secrets({user.Authorization()})), std::vector<std::string>{}) << log;
  EXPECT_EQ(SecretsIn(run.said, Secrets({user.Authorization()})), std::vector<std::string>{});

  // The next cycle finds the queue empty: that is no failure, and nothing new lands.
  const Cycle again = RunConnector(downloads);
  EXPECT_EQ(again.result, 0) << again.said;
  EXPECT_EQ(again.summary.jobs_done + again.summary.jobs_failed, 0) << again.said;
  EXPECT_EQ(FolderContents(downloads).size(), c.printed.size());
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndToEndAccount,
                         ::testing::Values(AccountCase{"Password",
                                                       kPasswordEmail,
                                                       kPassword,
                                                       "",
                                                       "pw-laser",
                                                       "Submitted letter",
                                                       {"Welcome page", "Quarterly report", "Submitted letter"},
                                                       3,
                                                       {{"Desk memo", "QUEUED"}},
                                                       false},
                                           AccountCase{"OAuth",
                                                       kOAuthEmail,
                                                       "",
                                                       kRefreshToken,
                                                       "oa-inkjet",
                                                       "Submitted chart",
                                                       {"Lab sheet", "Submitted chart"},
                                                       1,
                                                       {},
                                                       true}),
                         [](const ::testing::TestParamInfo<AccountCase>& p) { return std::string(p.param.kind); });

// A title is the service's text: the connector's line shows it with its control characters
// escaped, so no escape sequence (a colour, a cursor move) reaches the terminal and no forged
// line of its own starts in it.
TEST_F(EndToEnd, PlainOutputEscapesControlCharactersFromTheService) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  AccountClient user;
  ASSERT_TRUE(user.SignIn(kPasswordEmail, kPassword));
  const std::string title = "\x1b[31mRed\r\n! fetch: forged\x7f";
  const std::string id = user.Submit("pw-laser", title, PdfBytes("escaped"));
  ASSERT_FALSE(id.empty());
  const Cycle run = RunConnector(Downloads("downloads"));
  EXPECT_NE(run.said.find("\njob " + id + " \"\\x1B[31mRed\\r\\n! fetch: forged\\x7F\": DONE, "), std::string::npos)
      << run.said;
  std::string controls;
  for (char c = 1; c < 0x20; ++c) {
    if (c != '\n') controls += c;
  }
  controls += '\x7f';
  EXPECT_EQ(run.said.find_first_of(controls), std::string::npos) << run.said;
}

// Without a folder to put them in, no job is taken: taking one would end it as ERROR at the
// service, and the user's document would never print.
TEST_F(EndToEnd, MissingDownloadFolderFailsTheCycleBeforeAnyJobIsTaken) {
  cptest::WriteAccount(kOAuthEmail, "", kRefreshToken);
  const Cycle run = RunConnector(dir_.File("no-such-folder") + "/");
  EXPECT_NE(run.result, 0) << run.said;
  EXPECT_EQ(run.summary.jobs_done + run.summary.jobs_failed, 0) << run.said;
  AccountClient user;
  ASSERT_TRUE(Grant(user, kRefreshToken));
  EXPECT_EQ(user.Jobs().at("Lab sheet").status, "QUEUED");
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
}

// A refused sign-in fails the cycle, says so in the log without the credential it tried, touches
// no job, and leaves nothing behind that spoils the next cycle with the right credential.
TEST_F(EndToEnd, RefusedCredentialsFailTheCycleAndTheNextGoodCycleStillPrints) {
  struct Case {
    const char* kind;
    std::string email, password, refreshToken, wrong, printedTitle;
  };
  const Case kCases[] = {
      {"password", kPasswordEmail, "not+the p@ssword", "", "not+the p@ssword", "Welcome page"},
      {"OAuth", kOAuthEmail, "", "revoked-refresh-token-0", "revoked-refresh-token-0", "Lab sheet"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    cptest::WriteAccount(c.email, c.password, c.refreshToken);
    cptest::ClearLog();
    const std::string refusedDownloads = Downloads(std::string("refused-") + c.kind);
    const Cycle refused = RunConnector(refusedDownloads);
    EXPECT_NE(refused.result, 0) << refused.said;
    EXPECT_GT(refused.summary.failures, 0);
    EXPECT_EQ(refused.summary.jobs_done, 0);
    EXPECT_EQ(FolderContents(refusedDownloads).size(), 0u);
    const std::string log = LogText();
    EXPECT_FALSE(log.empty()) << "a refused sign-in says why in the log";
    EXPECT_EQ(SecretsIn(log, Secrets({c.wrong})), std::vector<std::string>{}) << log;
    EXPECT_EQ(SecretsIn(refused.said, Secrets({c.wrong})), std::vector<std::string>{}) << refused.said;
    EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});

    cptest::WriteAccount(c.email, c.email == kPasswordEmail ? kPassword : "",
                         c.email == kOAuthEmail ? kRefreshToken : "");
    const std::string downloads = Downloads(std::string("good-") + c.kind);
    const Cycle good = RunConnector(downloads);
    EXPECT_EQ(good.result, 0) << good.said;
    const std::vector<std::string> files = FolderContents(downloads);
    EXPECT_NE(std::find(files.begin(), files.end(), documents_.at(c.printedTitle)), files.end()) << good.said;
    EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
  }
}

// A request the library cannot start here (something it will not write stands where it makes a
// response file) is a local problem that names what is in the way: not an outage, not libcurl's
// "Unsupported protocol". The sign-in fails with exit 1, not 3; a download that cannot start
// hands its job back and the cycle goes on with the next one.
TEST_F(EndToEnd, ARequestThatCannotStartHereIsALocalProblemNamingWhatIsInTheWay) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  const std::string header = OwnResponseFile(CPTEST_HEADER_FILE_FORMAT);
  const std::string elsewhere = dir_.File("elsewhere.txt");
  WriteFile(elsewhere, "not the library's\n");
  struct Case {
    const char* what;
    std::function<int()> plant;
    std::string told;
  };
  const Case kCases[] = {
      {"a folder", [&] { return mkdir(header.c_str(), 0700); }, "a folder is in the place of " + header},
      {"a link", [&] { return symlink(elsewhere.c_str(), header.c_str()); },
       "a symbolic link is in the place of " + header},
      {"a second name", [&] { return link(elsewhere.c_str(), header.c_str()); }, header + " has more than one name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
    const Cycle run = RunConnector(Downloads(std::string("sign-in ") + c.what));
    std::remove(header.c_str());  // a link or a second name the cycle's clean-up may have removed already
    EXPECT_EQ(run.said,
              "account: password login\n! sign-in: local problem: the request could not be started: " + c.told + "\n");
    EXPECT_EQ(run.result, CONNECTOR_EXIT_FAILURE);
    EXPECT_EQ(run.summary.unreachable, 0);
    EXPECT_EQ(ReadFile(elsewhere), "not the library's\n");
  }

  // The first job's download file, as the library will name it.
  const std::string downloads = Downloads("downloads");
  const std::string first = downloads + "cloud_print_" + std::to_string(static_cast<unsigned>(getpid())) + "." +
                            std::to_string(gnCount) + ".pdf";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  const Cycle run = RunConnector(downloads);
  EXPECT_EQ(rmdir(first.c_str()), 0);
  SCOPED_TRACE(run.said);
  EXPECT_NE(run.said.find("\"Welcome page\": left with the service to be tried again (attempt 1 of 5), the download "
                          "could not be started: a folder is in the place of " +
                          first + "\n"),
            std::string::npos);
  EXPECT_EQ(run.result, CONNECTOR_EXIT_LATER);
  EXPECT_EQ(run.summary.unreachable, 0);
  EXPECT_EQ(run.summary.jobs_done, 1);
  EXPECT_EQ(FolderContents(downloads), DocumentsTitled({"Quarterly report"}));
  AccountClient user;
  ASSERT_TRUE(user.SignIn(kPasswordEmail, kPassword));
  EXPECT_EQ(user.Jobs().at("Welcome page").status, "QUEUED");
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
}

// ---- Faults on demand ----------------------------------------------------------------------------------

// The service's console, as a script drives it: its token from the state folder, its API over the
// same TLS as the calls.
class ConsoleApi {
 public:
  explicit ConsoleApi(const std::string& stateDir)
      : http_(cptest::PkiDir() + "/ca.pem"),
        cookie_("Cookie: cloudprint_console=" + ReadFile(stateDir + "/console-token").substr(0, 64)) {}

  Response Arm(const std::string& spec) {
    return http_.Post(cptest::DirectUrl("/console/api/scenarios"), spec, {cookie_});
  }

  // Every job's status and message at the service, by title.
  JobsByTitle Jobs() { return cptest::JobsByTitle(http_.Get(cptest::DirectUrl("/console/api/state"), {cookie_})); }

 private:
  cptest::HttpsClient http_;
  std::string cookie_;
};

using cptest::Occurrences;

// One scenario armed through the console's API, one connector cycle meeting it, and what the
// user and the service see afterwards.
struct ScenarioCase {
  const char* name;
  bool oauth;
  std::string spec;
  bool succeeds;                                         // the cycle ends with 0
  std::vector<std::string> said;                         // parts of what the connector tells its user
  std::map<std::string, std::string> statuses;           // title -> its status at the service after the cycle
  std::vector<std::pair<std::string, std::size_t>> log;  // parts of the service's log and how often each appears
  std::vector<std::string> printed;                      // the titles whose documents land in the folder
  double atLeastSeconds = 0;                             // the cycle takes at least this long
};

void PrintTo(const ScenarioCase& c, std::ostream* out) { *out << c.name; }

const std::string kBusy = R"({"success":false,"message":"Service busy, try later"})";

const ScenarioCase kScenarioCases[] = {
    {"Fetch503",
     false,
     "kind=status&call=fetch&status=503&body=" + Escape(kBusy),
     false,
     {"! fetch: service answered an error (HTTP 503: Service busy, try later)"},
     {{"Welcome page", "QUEUED"}, {"Quarterly report", "QUEUED"}},
     {{"POST /cloudprint/fetch 503", 1}, {"(scenario 1: answer 503, call fetch)", 1}},
     {}},
    {"Control500LeavesTheJobWithTheService",
     false,
     "kind=status&call=control&status=500&body=" + Escape(R"({"success":false,"message":"Database hiccup"})"),
     false,
     {"! control: service answered an error (HTTP 500: Database hiccup)",
      "\"Welcome page\": not taken, left with the service"},
     {{"Welcome page", "QUEUED"}, {"Quarterly report", "DONE"}},
     {{"(scenario 1: answer 500, call control)", 1}},
     {"Quarterly report"}},
    {"Login503",
     false,
     "kind=status&call=login&status=503&body=Error%3DServiceUnavailable",
     false,
     {"! sign-in: service answered an error (HTTP 503: Service Unavailable)"},
     {{"Welcome page", "QUEUED"}},
     {{"POST /accounts/ClientLogin 503", 1}},
     {}},
    {"ChosenTokenExpired403IsRenewedAndRetried",
     true,
     "kind=status&call=search&status=403&body=" + Escape(R"({"success":false,"message":"Access token expired"})"),
     true,
     {"search: access refused (Access token expired), renewing it"},
     {{"Lab sheet", "DONE"}},
     {{"POST /cloudprint/search 403", 1}, {"POST /cloudprint/search 200", 1}, {"POST /o/oauth2/token 200", 2}},
     {"Lab sheet"}},
    {"ExpiredAccessTokensAreRenewedAndTheCallSucceeds",
     true,
     "kind=expire-tokens&call=fetch",
     true,
     {"fetch: access refused (Access token expired), renewing it"},
     {{"Lab sheet", "DONE"}},
     {{"POST /cloudprint/fetch 403", 1},
      {"(Access token expired) (scenario 1: expire every access token, call fetch)", 1},
      {"POST /o/oauth2/token 200", 2}},
     {"Lab sheet"}},
    {"RevokedRefreshTokenFailsTheSignIn",
     true,
     "kind=revoke",
     false,
     {"! sign-in: credentials refused (the token renewal answered 400"},
     {{"Lab sheet", "QUEUED"}},
     {{"POST /o/oauth2/token 400", 1}, {"(invalid_grant)", 1}},
     {}},
    {"RotatedLoginTokenIsFollowed",
     false,
     "kind=rotate&call=search",
     true,
     {},
     {{"Welcome page", "DONE"}, {"Quarterly report", "DONE"}},
     {{"POST /cloudprint/search 200", 1},
      {"(handed out a new login token) (scenario 1: rotate the login token, call search)", 1},
      {" 403 ", 0}},
     {"Welcome page", "Quarterly report"}},
    {"DelayedFetchIsWaitedFor",
     false,
     "kind=delay&call=fetch&seconds=2",
     true,
     {},
     {{"Welcome page", "DONE"}, {"Quarterly report", "DONE"}},
     {{"(scenario 1: answer 2 s late, call fetch)", 1}},
     {"Welcome page", "Quarterly report"},
     2.0},
    // A cut download may pass: the job is handed back to be fetched again, not ended.
    {"DownloadDroppedAfterTheHeaderIsLeftForLater",
     false,
     "kind=drop&call=download&at=header",
     false,
     {"\"Welcome page\": left with the service to be tried again (attempt 1 of 5), download failed ("},
     {{"Welcome page", "QUEUED"}, {"Quarterly report", "DONE"}},
     {{"(scenario 1: drop the connection after the header, call download)", 1}},
     {"Quarterly report"}},
    {"DownloadCutInTheBodyIsLeftForLater",
     false,
     "kind=drop&call=download&at=100",
     false,
     {"\"Welcome page\": left with the service to be tried again (attempt 1 of 5), download failed ("},
     {{"Welcome page", "QUEUED"}, {"Quarterly report", "DONE"}},
     {{"(scenario 1: drop the connection after 100 body bytes, call download)", 1}},
     {"Quarterly report"}},
    {"PrinterGoneFromSearchIsNotServed",
     true,
     "kind=printer-gone&printer=oa-inkjet",
     true,
     {},
     {{"Lab sheet", "QUEUED"}},
     {{"POST /cloudprint/fetch", 0}},
     {}},
    {"NonPdfDocumentIsReportedAsError",
     false,
     "kind=not-pdf&call=download",
     false,
     {"\"Welcome page\": ERROR, download refused: not a PDF"},
     {{"Welcome page", "ERROR"}, {"Quarterly report", "DONE"}},
     {{"(scenario 1: replace the document by a non-PDF, call download)", 1}},
     {"Quarterly report"}},
};

class EndToEndScenario : public EndToEnd, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(EndToEndScenario, TheConnectorMeetsTheScenario) {
  const ScenarioCase& c = GetParam();
  if (c.oauth) {
    cptest::WriteAccount(kOAuthEmail, "", kRefreshToken);
  } else {
    cptest::WriteAccount(kPasswordEmail, kPassword, "");
  }
  ConsoleApi console(dir_.File("state"));
  const Response armed = console.Arm(c.spec);
  ASSERT_EQ(armed.status, 200) << armed.body;
  const std::size_t logBefore = service_->Stderr().size();

  const std::string downloads = Downloads("downloads");
  const auto start = steady_clock::now();
  const Cycle run = RunConnector(downloads);
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  const std::string served = service_->Stderr().substr(logBefore);
  SCOPED_TRACE(run.said + served);

  EXPECT_EQ(run.result == 0, c.succeeds);
  for (const std::string& part : c.said) EXPECT_NE(run.said.find(part), std::string::npos) << part;
  EXPECT_EQ(run.said.find("DONE") != std::string::npos, !c.printed.empty()) << "DONE only for what was printed";
  const JobsByTitle jobs = console.Jobs();
  for (const auto& [title, status] : c.statuses) EXPECT_EQ(jobs.at(title).status, status) << title;
  for (const auto& [part, times] : c.log) EXPECT_EQ(Occurrences(served, part), times) << part;
  // Compared as a whole, not printed: the documents are long.
  EXPECT_TRUE(FolderContents(downloads) == DocumentsTitled(c.printed)) << "a cut or refused download leaves nothing";
  EXPECT_EQ(run.summary.jobs_done, static_cast<int>(c.printed.size()));
  EXPECT_GE(seconds, c.atLeastSeconds);
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndToEndScenario, ::testing::ValuesIn(kScenarioCases),
                         [](const ::testing::TestParamInfo<ScenarioCase>& p) { return std::string(p.param.name); });

// ---- The watching connector -------------------------------------------------------------------------

// What a watch run said, and how it ended.
struct WatchRun {
  int result = 0;
  watch_summary summary{};
  std::string said;
};

// Where a watch writes its lines. Each line is kept; with `stopOnJobLine` the first job line
// raises SIGTERM in the middle of the cycle, as a user's kill would arrive.
struct WatchOutput {
  std::string text;
  bool stopOnJobLine = false;
  bool raised = false;
};

// Every line a watch writes starts with its time, "2026-12-25T13:40:18Z ".
const char kTimedLine[] = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";

// The watch's text with each line's time taken off; a line without one fails the test.
std::string Untimed(const std::string& text) {
  const std::regex timed(kTimedLine);
  std::string untimed;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::smatch time;
    if (std::regex_search(line, time, timed)) {
      untimed += line.substr(static_cast<std::size_t>(time.length())) + "\n";
    } else {
      ADD_FAILURE() << "a watch line without its time: " << line;
      untimed += line + "\n";
    }
    start = end + 1;
  }
  return untimed;
}

ssize_t WriteWatchOutput(void* cookie, const char* data, size_t size) {
  auto* output = static_cast<WatchOutput*>(cookie);
  output->text.append(data, size);
  if (output->stopOnJobLine && !output->raised && output->text.find("Z job ") != std::string::npos) {
    output->raised = true;
    raise(SIGTERM);
  }
  return static_cast<ssize_t>(size);
}

class Watch : public EndToEnd {
 protected:
  void TearDown() override {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    EndToEnd::TearDown();
  }

  // Runs the watch in this process for `cycles` cycles (0: until a signal), calling `afterCycle`
  // after each.
  WatchRun RunWatch(const std::string& downloads, int cycles, long intervalMs,
                    std::function<void(int)> afterCycle = nullptr, bool stopOnJobLine = false) {
    WatchOutput output;
    output.stopOnJobLine = stopOnJobLine;
    cookie_io_functions_t io{};
    io.write = WriteWatchOutput;
    FILE* out = fopencookie(&output, "w", io);
    connector_options options{};
    options.service_url = kServiceUrl.c_str();
    options.download_dir = downloads.c_str();
    options.out = out;
    options.json = json_;
    watch_options watch{};
    watch.interval_ms = intervalMs;
    watch.max_backoff_ms = 400;
    watch.max_cycles = cycles;
    watch.context = &afterCycle;
    if (afterCycle) {
      watch.after_cycle = [](void* context, int cycle) { (*static_cast<std::function<void(int)>*>(context))(cycle); };
    }
    watch_install_signal_handlers();
    WatchRun run;
    run.result = connector_watch(&options, &watch, &run.summary);
    std::fclose(out);
    run.said = json_ ? output.text : Untimed(output.text);
    return run;
  }

  bool json_ = false;  // the watch writes JSON objects
};

// A job queued while the watch runs is printed by a later cycle, one line for it, and its
// document arrives byte for byte.
TEST_F(Watch, PrintsAJobSubmittedWhileItRuns) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  AccountClient user;
  ASSERT_TRUE(user.SignIn(kPasswordEmail, kPassword));
  const std::string downloads = Downloads("downloads");
  std::string lateId;
  const WatchRun run = RunWatch(downloads, 4, 50, [&](int cycle) {
    if (cycle == 2) {
      documents_["Late letter"] = PdfBytes("Late letter", 2000);
      lateId = user.Submit("pw-laser", "Late letter", documents_["Late letter"]);
    }
  });
  SCOPED_TRACE(run.said);
  ASSERT_EQ(run.result, 0);
  ASSERT_FALSE(lateId.empty());
  EXPECT_EQ(run.summary.cycles, 4);
  EXPECT_EQ(run.summary.jobs_done, 3);
  EXPECT_EQ(Occurrences(run.said, "job " + lateId + " \"Late letter\": DONE, " +
                                      std::to_string(documents_["Late letter"].size()) + " bytes in " + downloads),
            1u);
  EXPECT_EQ(Occurrences(run.said, "\njob "), 3u) << "one line per job";
  EXPECT_EQ(Occurrences(run.said, "signed in (password account)"), 1u);
  EXPECT_EQ(FolderContents(downloads), DocumentsTitled({"Welcome page", "Quarterly report", "Late letter"}));
  EXPECT_EQ(user.Jobs().at("Late letter").status, "DONE");
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
}

// With --json a watch writes objects only, each with its time: its start, each job, a printer
// only when it first shows (not again each cycle), and its summary at the end.
TEST_F(Watch, JsonTellsEachStateAPrinterWhenItChangesAndTheSummary) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  json_ = true;
  const WatchRun run = RunWatch(Downloads("downloads"), 3, 50);
  ASSERT_EQ(run.result, 0);
  const std::regex time(R"(^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",)");
  std::vector<std::string> kinds;
  std::size_t start = 0;
  for (std::size_t end; (end = run.said.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = run.said.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    Json object(cJSON_Parse(line.c_str()));
    ASSERT_TRUE(cJSON_IsObject(object.get())) << line;
    for (const char* kind : {"watch", "job", "printer", "summary"}) {
      if (cJSON_GetObjectItemCaseSensitive(object.get(), kind) != nullptr) {
        kinds.push_back(kind == std::string("watch") ? Str(object.get(), "watch") : kind);
        break;
      }
    }
  }
  EXPECT_EQ(start, run.said.size()) << "every line ends";
  // The account's three printers, once each; two jobs of its enabled one.
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "signed in", "printer", "printer", "printer", "job", "job",
                                             "summary"}))
      << run.said;
}

// SIGTERM in the middle of a cycle: the job under way ends DONE, the next one is not taken (it
// stays QUEUED for the next run), the response files are gone and libcurl is released.
TEST_F(Watch, SigtermMidCycleFinishesTheJobUnderWayAndTakesNoOther) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  const std::string downloads = Downloads("downloads");
  const WatchRun run = RunWatch(downloads, 0, 50, nullptr, true);
  SCOPED_TRACE(run.said);
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.summary.stop_signal, SIGTERM);
  EXPECT_EQ(run.summary.cycles, 1);
  EXPECT_EQ(run.summary.jobs_done, 1);
  EXPECT_NE(run.said.find("\nstopped on SIGTERM\n1 cycle(s): 1 job(s) done, 0 failed, 0 left to be tried again; 0 "
                          "failure(s) in all\n"),
            std::string::npos);
  EXPECT_EQ(FolderContents(downloads), DocumentsTitled({"Welcome page"}));
  AccountClient user;
  ASSERT_TRUE(user.SignIn(kPasswordEmail, kPassword));
  const JobsByTitle jobs = user.Jobs();
  EXPECT_EQ(jobs.at("Welcome page").status, "DONE");
  EXPECT_EQ(jobs.at("Quarterly report").status, "QUEUED");
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
  EXPECT_EQ(ghCurl, nullptr) << "the kept-alive handle is released";
}

// A sign-in the library cannot start here is told each cycle as the local problem it is, and the
// watch does not wait it out as an outage: once the folder in the way is gone, the very next
// cycle signs in and prints.
TEST_F(Watch, ARequestThatCannotStartHereIsNoOutage) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  const std::string header = OwnResponseFile(CPTEST_HEADER_FILE_FORMAT);
  ASSERT_EQ(mkdir(header.c_str(), 0700), 0);
  const std::string downloads = Downloads("downloads");
  const WatchRun run = RunWatch(downloads, 3, 50, [&](int cycle) {
    if (cycle == 2) {
      EXPECT_EQ(rmdir(header.c_str()), 0);
    }
  });
  SCOPED_TRACE(run.said);
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(
      Occurrences(run.said, "! sign-in: local problem: the request could not be started: a folder is in the place of " +
                                header + "\n"),
      2u);
  EXPECT_EQ(Occurrences(run.said, "unreachable"), 0u);
  EXPECT_EQ(Occurrences(run.said, "reachable again"), 0u);
  EXPECT_EQ(Occurrences(run.said, "signed in (password account)"), 1u);
  EXPECT_EQ(run.summary.jobs_done, 2);
  EXPECT_EQ(FolderContents(downloads), DocumentsTitled({"Welcome page", "Quarterly report"}));
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
}

// The service goes away under the watch and comes back with its state: the watch says so once
// each way, waits longer and longer meanwhile, and prints what was queued. An outage is no reason to
// sign in again: the login is kept (a service that forgot it refuses it, and it is renewed then).
TEST_F(Watch, RidesOutAServiceRestartAndPicksUpWhereItWas) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  AccountClient before;
  ASSERT_TRUE(before.SignIn(kPasswordEmail, kPassword));
  const std::string downloads = Downloads("downloads");
  std::vector<steady_clock::time_point> ends;
  const WatchRun run = RunWatch(downloads, 9, 50, [&](int cycle) {
    ends.push_back(steady_clock::now());
    if (cycle == 1) {
      ASSERT_EQ(service_->Stop(), 0);
    }
    if (cycle == 6) {
      ASSERT_TRUE(service_->Start());
      AccountClient user;
      ASSERT_TRUE(user.SignIn(kPasswordEmail, kPassword));
      documents_["After the restart"] = PdfBytes("After the restart", 100);
      ASSERT_FALSE(user.Submit("pw-laser", "After the restart", documents_["After the restart"]).empty());
    }
  });
  SCOPED_TRACE(run.said);
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(Occurrences(run.said, "service unreachable: retrying in 0.1s, each wait twice the last, up to 0.4s\n"), 1u);
  EXPECT_EQ(Occurrences(run.said, "service reachable again\n"), 1u);
  EXPECT_EQ(Occurrences(run.said, "signed in (password account)"), 1u);
  EXPECT_EQ(Occurrences(run.said, "!"), 1u) << "the outage's reason once, not once per retry";
  // Waits after cycles 2..5 (unreachable): 0.1, 0.2, 0.4, 0.4 s.
  ASSERT_EQ(ends.size(), 9u);
  const auto gap = [&](int after) {
    return std::chrono::duration_cast<milliseconds>(ends[after] - ends[after - 1]).count();
  };
  EXPECT_GE(gap(3), 200);
  EXPECT_GE(gap(4), 400);
  EXPECT_GE(gap(5), 400);
  EXPECT_LT(gap(5), 2000) << "the wait is capped";
  AccountClient user;
  ASSERT_TRUE(user.SignIn(kPasswordEmail, kPassword));
  const JobsByTitle jobs = user.Jobs();
  EXPECT_EQ(jobs.at("Welcome page").status, "DONE") << "statuses survive the restart";
  EXPECT_EQ(jobs.at("Quarterly report").status, "DONE");
  EXPECT_EQ(jobs.at("After the restart").status, "DONE");
  EXPECT_EQ(FolderContents(downloads), DocumentsTitled({"Welcome page", "Quarterly report", "After the restart"}));
  EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>{});
}

// Over many cycles the watch renews the OAuth access token as it comes due, and follows the
// login token a password session replaces every other call, without a refused call or a new sign-in.
TEST_F(Watch, RenewsAccessAndFollowsReplacedLoginTokensAcrossCycles) {
  // A lifetime just past the library's renewal margin: every token is renewed a second or two in.
  ASSERT_EQ(service_->Stop(), 0);
  service_ = std::make_unique<Service>(ServiceConfig(100), dir_.path());
  ASSERT_TRUE(service_->Start());
  struct Case {
    const char* kind;
    std::string email, password, refreshToken;
  };
  const Case kCases[] = {{"OAuth", kOAuthEmail, "", kRefreshToken}, {"password", kPasswordEmail, kPassword, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    cptest::WriteAccount(c.email, c.password, c.refreshToken);
    const std::size_t logBefore = service_->Stderr().size();
    const WatchRun run = RunWatch(Downloads(std::string("downloads-") + c.kind), 12, 400);
    const std::string served = service_->Stderr().substr(logBefore);
    SCOPED_TRACE(run.said + served);
    EXPECT_EQ(Occurrences(run.said, "signed in ("), 1u);
    EXPECT_EQ(Occurrences(served, " 403 "), 0u) << "no call is refused";
    EXPECT_EQ(run.summary.jobs_failed, 0);
    if (c.email == kOAuthEmail) {
      EXPECT_GE(Occurrences(served, "POST /o/oauth2/token 200"), 3u) << "renewed as it came due";
    } else {
      EXPECT_EQ(Occurrences(served, "POST /accounts/ClientLogin 200"), 1u);
      EXPECT_GE(Occurrences(served, "(handed out a new login token)"), 10u);
    }
  }
}

// The service closes connections idle for 0.3 s while the watch waits 1 s between cycles: each
// cycle finds its kept-alive connection gone, connects again, and nothing fails.
TEST_F(Watch, ConnectsAgainWhenTheServiceClosedItsIdleConnection) {
  cptest::WriteAccount(kPasswordEmail, kPassword, "");
  ConsoleApi console(dir_.File("state"));
  ASSERT_EQ(console.Arm("kind=idle-close&seconds=0.3").status, 200);
  const std::size_t logBefore = service_->Stderr().size();
  const std::string downloads = Downloads("downloads");
  const WatchRun run = RunWatch(downloads, 3, 1000);
  const std::string served = service_->Stderr().substr(logBefore);
  SCOPED_TRACE(run.said + served);
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.summary.cycles, 3);
  EXPECT_EQ(run.summary.jobs_done, 2);
  EXPECT_EQ(run.summary.jobs_failed, 0);
  EXPECT_EQ(Occurrences(run.said, "!"), 0u) << "no failure told";
  EXPECT_EQ(Occurrences(served, " 403 ") + Occurrences(served, " 500 "), 0u);
  EXPECT_GE(Occurrences(served, "POST /cloudprint/search 200"), 3u);
  EXPECT_GE(Occurrences(served, "(scenario 1: close connections idle for 0.3 s)"), 3u);
  // One connection per cycle at least: the log names each request's client port.
  std::set<std::string> ports;
  for (std::size_t at = served.find(" 127.0.0.1:"); at != std::string::npos; at = served.find(" 127.0.0.1:", at + 1)) {
    ports.insert(served.substr(at + 11, served.find(' ', at + 11) - at - 11));
  }
  EXPECT_GE(ports.size(), 3u) << "connected again after each idle close";
  EXPECT_TRUE(FolderContents(downloads) == DocumentsTitled({"Welcome page", "Quarterly report"}));
}

// Descriptors and memory stay flat over hundreds of cycles: nothing a cycle opens outlives it.
TEST_F(Watch, DescriptorsAndMemoryStayFlatOverManyCycles) {
  cptest::WriteAccount(kOAuthEmail, "", kRefreshToken);
  // Files apart from sockets: how many connections are open at one moment depends on when the
  // service last closed an idle one (the next call then opens a new one), not on a leak.
  const auto openDescriptors = [](bool sockets) {
    std::size_t n = 0;
    cloudprint::Owned<DIR> fds(opendir("/proc/self/fd"));
    while (const dirent* entry = fds ? readdir(fds.get()) : nullptr) {
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      const bool isSocket = length > 0 && std::string(target, static_cast<size_t>(length)).rfind("socket:", 0) == 0;
      if (isSocket == sockets) ++n;
    }
    return n;
  };
  const auto residentKiB = [] {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0L;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  };
  std::size_t fdsAfterWarmUp = 0;
  long rssAfterWarmUp = 0;
  std::size_t fdsAtEnd = 0;
  std::size_t socketsAfterWarmUp = 0;
  std::size_t socketsAtEnd = 0;
  long rssAtEnd = 0;
  const int kCycles = 200;
  const WatchRun run = RunWatch(Downloads("downloads"), kCycles, 0, [&](int cycle) {
    if (cycle == 50) {
      malloc_trim(0);
      fdsAfterWarmUp = openDescriptors(false);
      socketsAfterWarmUp = openDescriptors(true);
      rssAfterWarmUp = residentKiB();
    }
    if (cycle == kCycles) {
      malloc_trim(0);
      fdsAtEnd = openDescriptors(false);
      socketsAtEnd = openDescriptors(true);
      rssAtEnd = residentKiB();
    }
  });
  ASSERT_EQ(run.result, 0) << run.said;
  EXPECT_EQ(run.summary.cycles, kCycles);
  EXPECT_EQ(run.summary.jobs_done, 1) << run.said;
  EXPECT_EQ(fdsAtEnd, fdsAfterWarmUp);
  EXPECT_LE(socketsAtEnd, socketsAfterWarmUp + 1) << "one kept connection may be replaced, none may pile up";
  RecordProperty("open_descriptors", static_cast<int>(fdsAtEnd));
  RecordProperty("rss_growth_KiB", static_cast<int>(rssAtEnd - rssAfterWarmUp));
  // The sanitizer's quarantine holds freed memory on purpose, and so does memcheck's (which checks
  // for leaks itself); the plain build, run on its own, measures.
  if (!kAddressSanitizer && !UnderValgrind()) {
    EXPECT_LT(rssAtEnd - rssAfterWarmUp, 1024) << "KiB grown from cycle 50 to " << kCycles;
  }
  EXPECT_GT(rssAfterWarmUp, 0);
}

}  // namespace
