// The example connector printing through CUPS, linked in, against the real local service and a
// cupsd of the test's own: what comes out of the queue, how the job stands at the service while
// CUPS holds it and after, and CUPS' own reason when a job cannot print.
#include <cjson/cJSON.h>
#include <cups/cups.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "support/account_client.h"
#include "support/captured_output.h"
#include "support/cups_daemon.h"
#include "support/cups_service_fixture.h"
#include "support/endpoints.h"
#include "support/local_service_process.h"
#include "support/pdf_bytes.h"
#include "support/service_config.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "util/cjson_handles.h"
#include "util/libc_handles.h"
#include "watch.h"

extern char** environ;

namespace {

using cptest::FolderEntries;
using cptest::ReadFile;
using cptest::WriteFile;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kEmail = "cups.user@example.com";
const std::string kPassword = "cups-pass";

// Every byte value, so any re-encoding on the way to the printer shows.
std::string Pdf(const std::string& tag) { return cptest::PdfBytes(tag, 20000); }

// A cloud printer, the CUPS queue its section names (empty: none), and its one queued job.
struct CloudPrinter {
  const char* id;
  const char* name;
  const char* destination;
};
const CloudPrinter kPrinters[] = {
    {"p-file", "File Queue", "cptest-file"},
    {"p-default", "Default Queue", ""},
    {"p-kept", "Kept Queue", ""},
    {"p-stopped", "Stopped Queue", "cptest-stopped"},
    {"p-closed", "Closed Queue", "cptest-closed"},
    {"p-unknown", "Unknown Queue", "no-such-queue"},
    {"p-failing", "Failing Queue", "cptest-failing"},
    {"p-slow", "Slow Queue", "cptest-slow"},
};
std::string TitleOf(const std::string& printerName) { return printerName + " job"; }

const std::vector<cptest::CupsQueue> kQueues = {
    {"cptest-file", false, true, "", ""},
    {"cptest-default", false, true, "", ""},
    {"cptest-kept", false, true, "", ""},
    {"cptest-stopped", true, true, "Out of paper in tray 2", ""},
    {"cptest-closed", false, false, "Closed for the test", ""},
    // A backend that fails every time: CUPS holds the job to try it again later.
    {"cptest-failing", false, true, "",
     "#!/bin/sh\n[ $# -eq 0 ] && exit 0\necho 'ERROR: paper jam in tray 2' >&2\nexit 1\n"},
    // A backend that takes 3 s and says how far it got every half second.
    {"cptest-slow", false, true, "",
     "#!/bin/sh\n[ $# -eq 0 ] && exit 0\nfor i in 1 2 3 4 5 6; do echo \"INFO: sending part $i\" >&2; "
     "echo \"PAGE: $i 1\" >&2; sleep 0.5; done\ncat > \"${DEVICE_URI#*:}\"\n"},
};

// The device enables only `printerName`; its section names its CUPS queue.
void EnableOnly(const std::string& printerName) {
  for (const CloudPrinter& printer : kPrinters) {
    if (printerName != printer.name) continue;
    std::string section = std::string("[") + printer.name +
                          "]\nenable google cloud print = on\ndriver = laser-ps\ndriver brand = Example\n";
    if (printer.destination[0] != '\0') section += std::string("cups destination = ") + printer.destination + "\n";
    cptest::WritePrinterConf(section);
  }
}

// ---- CUPS as the test sees it ---------------------------------------------------------------------

struct CupsJob {
  int id;
  std::string title;
  ipp_jstate_t state;
};

std::vector<CupsJob> CupsJobs(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::vector<CupsJob> out;
  for (int i = 0; i < count; ++i) out.push_back({jobs[i].id, jobs[i].title, jobs[i].state});
  cupsFreeJobs(count, jobs);
  return out;
}

// Every job that arrives on the queue from now on is held until released, as `lp -H indefinite`
// would hold it (the way lpadmin sets a queue's default).
bool HoldNewJobs(const std::string& queue) {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "job-hold-until-default", nullptr, "indefinite");
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
  return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
}

bool ReleaseJob(int id) {
  ipp_t* request = ippNewRequest(IPP_OP_RELEASE_JOB);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"));
  return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
}

// Documents compare whole; a difference is told by size and first differing byte, not dumped.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were submitted; first difference at byte " << at;
}

// ---- The fixture ------------------------------------------------------------------------------------

using cptest::ConnectorRun;

class ConnectorCups : public cptest::CupsServiceTest {
 protected:
  void SetUp() override {
    CupsServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cptest::ServiceConfig config;
    config.accounts = {{kEmail, kPassword, ""}};
    for (const CloudPrinter& printer : kPrinters) {
      documents_[printer.name] = Pdf(printer.name);
      WriteFile(dir_.File(std::string(printer.id) + ".pdf"), documents_[printer.name]);
      config.printers.push_back({printer.id, printer.name, kEmail});
      config.jobs.push_back({printer.id, TitleOf(printer.name), std::string(printer.id) + ".pdf"});
    }
    StartBoth(config, kQueues, "cptest-default", kEmail, kPassword);
  }

  ConnectorRun RunConnector(const char* destination = nullptr, bool keepFiles = false, long cupsWaitMs = 1000) {
    return RunThroughCups(cupsWaitMs, [&](connector_options& options) {
      options.cups_destination = destination;
      options.keep_files = keepFiles;
      options.stop = stop_;
    });
  }

  std::map<std::string, std::string> documents_;  // printer name -> its job's document
  const volatile sig_atomic_t* stop_ = nullptr;
};

// The queue's one CUPS job once it is there (held, with the queue holding new jobs).
std::vector<CupsJob> AwaitCupsJob(const std::string& queue) {
  std::vector<CupsJob> jobs;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (steady_clock::now() < deadline && jobs.empty()) {
    jobs = CupsJobs(queue);
    if (jobs.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  return jobs;
}

// CUPS holds the job: the service shows it IN_PROGRESS and nothing has printed; once CUPS lets it
// go, the queue's file is the document byte for byte, CUPS named the job by its title, the job is
// DONE at the service and the downloaded copy is gone.
TEST_F(ConnectorCups, JobPrintsByteForByteAndIsInProgressWhileCupsHoldsIt) {
  EnableOnly("File Queue");
  const std::string title = TitleOf("File Queue");
  cptest::AccountClient user;
  ASSERT_TRUE(user.SignIn(kEmail, kPassword));
  ASSERT_EQ(user.Jobs().at(title).status, "QUEUED");
  ASSERT_TRUE(HoldNewJobs("cptest-file")) << cupsLastErrorString();

  ConnectorRun run;
  std::thread connector([&] { run = RunConnector(nullptr, false, 60000); });
  std::string seen;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (steady_clock::now() < deadline) {
    seen = user.Jobs()[title].status;
    if (seen != "QUEUED") break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(seen, "IN_PROGRESS");
  const std::vector<CupsJob> held = AwaitCupsJob("cptest-file");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].title, title) << "the job title is CUPS' job name";
  EXPECT_EQ(held[0].state, IPP_JSTATE_HELD);
  // Still held after a while: the connector waits for CUPS, and reports nothing before it.
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(user.Jobs()[title].status, "IN_PROGRESS");
  EXPECT_FALSE(cptest::FileExists(cups_->OutputOf("cptest-file")));
  EXPECT_TRUE(ReleaseJob(held[0].id)) << cupsLastErrorString();
  connector.join();

  SCOPED_TRACE(run.said);
  EXPECT_EQ(run.result, CONNECTOR_EXIT_OK);
  EXPECT_EQ(run.summary.jobs_done, 1);
  EXPECT_TRUE(SameBytes(ReadFile(cups_->OutputOf("cptest-file")), documents_.at("File Queue")));
  const cptest::JobView done = user.Jobs()[title];
  EXPECT_EQ(done.status, "DONE");
  EXPECT_EQ(done.message, "");
  EXPECT_EQ(CupsJobs("cptest-file").at(0).state, IPP_JSTATE_COMPLETED);
  EXPECT_NE(run.said.find("job " + done.id + " \"" + title + "\": DONE, " +
                          std::to_string(documents_.at("File Queue").size()) +
                          " bytes printed on cptest-file as CUPS job " + std::to_string(held[0].id) + "\n"),
            std::string::npos);
  EXPECT_EQ(FolderEntries(downloads_), std::vector<std::string>{}) << "the downloaded file goes once CUPS has it";
}

// Each way a job can end through CUPS, one row each: where it printed (or CUPS' reason at the
// service), and what is left in the download folder.
TEST_F(ConnectorCups, EachOutcomeComesFromCupsAndOnlyAKeptPrintedFileStays) {
  struct Case {
    const char* printer;
    const char* optionDestination;  // --print-with-cups=DESTINATION
    bool keepFiles;
    const char* status;
    const char* message;  // at the service
    int exit;
    const char* printedOn;   // the queue whose file holds the document, or ""
    const char* cupsJobOn;   // the queue that got a CUPS job, or ""
    ipp_jstate_t cupsState;  // how that CUPS job ended
    bool fileKept;
  };
  const Case kCases[] = {
      // No section key and no option: the server's default destination.
      {"Default Queue", nullptr, false, "DONE", "", 0, "cptest-default", "cptest-default", IPP_JSTATE_COMPLETED, false},
      // No section key: the option's destination; the printed file kept on request.
      {"Kept Queue", "cptest-kept", true, "DONE", "", 0, "cptest-kept", "cptest-kept", IPP_JSTATE_COMPLETED, true},
      // A stopped queue may start again: after the wait the job is taken back from CUPS (so that it
      // cannot print once the queue starts) and handed back to the service, to be fetched again.
      {"Stopped Queue", nullptr, false, "QUEUED", "CUPS destination cptest-stopped is stopped: Out of paper in tray 2",
       CONNECTOR_EXIT_LATER, "", "cptest-stopped", IPP_JSTATE_CANCELED, false},
      {"Closed Queue", "cptest-kept", true, "ERROR",
       "CUPS refused the document on cptest-closed: Destination \"cptest-closed\" is not accepting jobs.",
       CONNECTOR_EXIT_FAILURE, "", "", IPP_JSTATE_PENDING, false},
      {"Unknown Queue", "cptest-kept", true, "ERROR",
       "unknown CUPS destination no-such-queue (The printer or class does not exist.)", CONNECTOR_EXIT_FAILURE, "", "",
       IPP_JSTATE_PENDING, false},
  };
  cptest::AccountClient user;
  ASSERT_TRUE(user.SignIn(kEmail, kPassword));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printer);
    EnableOnly(c.printer);
    const ConnectorRun run = RunConnector(c.optionDestination, c.keepFiles);
    SCOPED_TRACE(run.said);
    const bool done = std::string(c.status) == "DONE";
    const bool later = std::string(c.status) == "QUEUED";
    EXPECT_EQ(run.result, c.exit);
    EXPECT_EQ(run.summary.jobs_done, done ? 1 : 0);
    EXPECT_EQ(run.summary.jobs_failed, done || later ? 0 : 1);
    EXPECT_EQ(run.summary.jobs_later, later ? 1 : 0);
    const cptest::JobView job = user.Jobs()[TitleOf(c.printer)];
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.message, c.message);
    if (!done) {
      const std::string outcome =
          later ? "left with the service to be tried again (attempt 1 of 5), " : std::string("ERROR, ");
      EXPECT_NE(run.said.find("job " + job.id + " \"" + TitleOf(c.printer) + "\": " + outcome + c.message + "\n"),
                std::string::npos);
    }
    if (c.printedOn[0] != '\0') {
      EXPECT_TRUE(SameBytes(ReadFile(cups_->OutputOf(c.printedOn)), documents_.at(c.printer)));
    }
    if (c.cupsJobOn[0] != '\0') {
      const std::vector<CupsJob> jobs = CupsJobs(c.cupsJobOn);
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].title, TitleOf(c.printer));
      EXPECT_EQ(jobs[0].state, c.cupsState);
    }
    const std::vector<std::string> left = FolderEntries(downloads_);
    if (c.fileKept) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(SameBytes(ReadFile(downloads_ + left[0]), documents_.at(c.printer)));
      unlink((downloads_ + left[0]).c_str());
    } else {
      EXPECT_EQ(left, std::vector<std::string>{}) << "a job CUPS did not get leaves no file behind";
    }
  }
  EXPECT_FALSE(cptest::FileExists(cups_->OutputOf("cptest-stopped")));
  EXPECT_FALSE(cptest::FileExists(cups_->OutputOf("cptest-closed")));
}

}  // namespace

namespace {

// A single run told to stop (Ctrl-C) while CUPS holds its job: it does not wait for ever, and takes
// the job back from CUPS, so nothing prints unreported or twice; the job goes back to the service.
TEST_F(ConnectorCups, StopWhileCupsHoldsTheJobTakesItBackFromCupsAndHandsItBack) {
  EnableOnly("File Queue");
  const std::string title = TitleOf("File Queue");
  ASSERT_TRUE(HoldNewJobs("cptest-file")) << cupsLastErrorString();
  watch_install_signal_handlers();
  stop_ = watch_stop_flag();
  ConnectorRun run;
  std::thread connector([&] { run = RunConnector(); });
  const std::vector<CupsJob> held = AwaitCupsJob("cptest-file");
  kill(getpid(), SIGINT);
  connector.join();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  SCOPED_TRACE(run.said);

  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(run.result, CONNECTOR_EXIT_LATER);
  EXPECT_EQ(run.summary.jobs_later, 1);
  const std::string reason =
      "the connector stopped while CUPS held job " + std::to_string(held[0].id) + "; cancelled there";
  cptest::AccountClient user;
  ASSERT_TRUE(user.SignIn(kEmail, kPassword));
  const cptest::JobView job = user.Jobs()[title];
  EXPECT_EQ(job.status, "QUEUED");
  EXPECT_EQ(job.message, reason);
  EXPECT_EQ(CupsJobs("cptest-file").at(0).state, IPP_JSTATE_CANCELED);
  EXPECT_FALSE(cptest::FileExists(cups_->OutputOf("cptest-file")));
  EXPECT_EQ(FolderEntries(downloads_), std::vector<std::string>{});
}

// A job CUPS holds for ever is followed for the wait only, with a line saying what CUPS says; then
// it is taken back from CUPS and handed back. Tried the set number of times, it ends ERROR with
// CUPS' reason.
TEST_F(ConnectorCups, AJobCupsCannotPrintIsTriedAgainUpToTheLimitThenEndsErrorWithCupsReason) {
  EnableOnly("File Queue");
  const std::string title = TitleOf("File Queue");
  ASSERT_TRUE(HoldNewJobs("cptest-file")) << cupsLastErrorString();
  cptest::AccountClient user;
  ASSERT_TRUE(user.SignIn(kEmail, kPassword));
  std::string said;
  for (int attempt = 1; attempt <= CONNECTOR_MAX_ATTEMPTS; ++attempt) {
    const auto start = steady_clock::now();
    const ConnectorRun run = RunConnector();
    said += run.said;
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(8)) << "the wait is bounded";
    EXPECT_EQ(run.result, attempt < CONNECTOR_MAX_ATTEMPTS ? CONNECTOR_EXIT_LATER : CONNECTOR_EXIT_FAILURE);
  }
  SCOPED_TRACE(said);
  const std::vector<CupsJob> jobs = CupsJobs("cptest-file");
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(CONNECTOR_MAX_ATTEMPTS));
  for (const CupsJob& job : jobs) EXPECT_EQ(job.state, IPP_JSTATE_CANCELED) << job.id;
  EXPECT_NE(said.find("waiting for CUPS: job " + std::to_string(jobs[0].id) + " held (held for later), printer says: "),
            std::string::npos);
  const cptest::JobView ended = user.Jobs()[title];
  EXPECT_EQ(ended.status, "ERROR");
  EXPECT_EQ(ended.message.rfind("CUPS job " + std::to_string(jobs.back().id) + " held for 1s without progress (", 0),
            0u)
      << ended.message;
  EXPECT_NE(ended.message.find("(tried 5 times)"), std::string::npos) << ended.message;
  EXPECT_FALSE(cptest::FileExists(cups_->OutputOf("cptest-file")));
}

// A stopped queue that starts again: the job taken back while it was stopped prints on the next
// run, once.
TEST_F(ConnectorCups, AStoppedQueueThatStartsAgainPrintsTheJobOnce) {
  EnableOnly("Stopped Queue");
  const std::string title = TitleOf("Stopped Queue");
  const ConnectorRun first = RunConnector();
  EXPECT_EQ(first.result, CONNECTOR_EXIT_LATER) << first.said;
  ipp_t* request = ippNewRequest(IPP_OP_RESUME_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               "ipp://localhost/printers/cptest-stopped");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
  ASSERT_LE(cupsLastError(), IPP_STATUS_OK_CONFLICTING) << cupsLastErrorString();
  const ConnectorRun second = RunConnector();
  SCOPED_TRACE(first.said + second.said);
  EXPECT_EQ(second.result, CONNECTOR_EXIT_OK);
  cptest::AccountClient user;
  ASSERT_TRUE(user.SignIn(kEmail, kPassword));
  EXPECT_EQ(user.Jobs()[title].status, "DONE");
  std::vector<ipp_jstate_t> states;
  for (const CupsJob& job : CupsJobs("cptest-stopped")) states.push_back(job.state);
  EXPECT_EQ(states, (std::vector<ipp_jstate_t>{IPP_JSTATE_CANCELED, IPP_JSTATE_COMPLETED}));
  EXPECT_TRUE(SameBytes(ReadFile(cups_->OutputOf("cptest-stopped")), documents_.at("Stopped Queue")));
}

// Killed right after CUPS took the job, the connector finds the job in its journal on the next
// start: it follows the CUPS job, reports DONE, and never prints the job a second time.
TEST_F(ConnectorCups, KilledAfterCupsTookTheJobTheNextStartReportsItDoneWithoutPrintingAgain) {
  EnableOnly("File Queue");
  const std::string title = TitleOf("File Queue");
  ASSERT_TRUE(HoldNewJobs("cptest-file")) << cupsLastErrorString();
  const std::vector<std::string> command{CPTEST_CONNECTOR_BIN, "--download-dir", downloads_,
                                         "--print-with-cups",  "--printer-conf", printerConf_};
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const std::vector<CupsJob> held = AwaitCupsJob("cptest-file");
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(held.size(), 1u);
  cptest::AccountClient user;
  ASSERT_TRUE(user.SignIn(kEmail, kPassword));
  EXPECT_EQ(user.Jobs()[title].status, "IN_PROGRESS");
  EXPECT_TRUE(ReleaseJob(held[0].id)) << cupsLastErrorString();

  const ConnectorRun again = RunConnector();
  SCOPED_TRACE(again.said);
  EXPECT_EQ(again.result, CONNECTOR_EXIT_OK);
  EXPECT_EQ(again.summary.jobs_done, 1);
  EXPECT_EQ(user.Jobs()[title].status, "DONE");
  ASSERT_EQ(CupsJobs("cptest-file").size(), 1u) << "no second CUPS job";
  EXPECT_EQ(CupsJobs("cptest-file")[0].state, IPP_JSTATE_COMPLETED);
  EXPECT_TRUE(SameBytes(ReadFile(cups_->OutputOf("cptest-file")), documents_.at("File Queue")));
  EXPECT_NE(again.said.find("DONE, " + std::to_string(documents_.at("File Queue").size()) +
                            " bytes printed on cptest-file as CUPS job " + std::to_string(held[0].id)),
            std::string::npos);
  // The killed process's partial download is gone.
  EXPECT_EQ(FolderEntries(downloads_), std::vector<std::string>{});
}

// Each way CUPS can keep a job waiting ends within the wait plus a little, with the CUPS job gone
// (taken back, or printed) and the job where the service shows it; a job that keeps moving is not
// cut off however long it takes.
TEST_F(ConnectorCups, EachWaitOnCupsEndsWithinItsBound) {
  struct Case {
    const char* printer;
    const char* queue;
    bool hold;               // the queue holds new jobs (job-hold-until=indefinite)
    const char* status;      // at the service
    const char* message;     // its message starts with this ("%d": the CUPS job)
    const char* line;        // a line of the connector's ("%d": the CUPS job), or ""
    ipp_jstate_t cupsState;  // how the CUPS job ended
  };
  const Case kCases[] = {
      {"File Queue", "cptest-file", true, "QUEUED",
       "CUPS job %d held for 1s without progress (job-hold-until-specified)",
       "waiting for CUPS: job %d held (held for later), printer says: ", IPP_JSTATE_CANCELED},
      // CUPS holds the job to retry it later, and keeps the backend's own words.
      {"Failing Queue", "cptest-failing", false, "QUEUED",
       "CUPS job %d held for 1s without progress (resources-are-not-ready): paper jam in tray 2",
       "waiting for CUPS: job %d held (held for later), printer says: paper jam in tray 2", IPP_JSTATE_CANCELED},
      {"Stopped Queue", "cptest-stopped", false, "QUEUED",
       "CUPS destination cptest-stopped is stopped: Out of paper in tray 2",
       "waiting for CUPS: job %d pending on a stopped queue, printer says: Out of paper in tray 2",
       IPP_JSTATE_CANCELED},
      {"Slow Queue", "cptest-slow", false, "DONE", "", "", IPP_JSTATE_COMPLETED},
  };
  constexpr long kWaitMs = 1000;
  cptest::AccountClient user;
  ASSERT_TRUE(user.SignIn(kEmail, kPassword));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printer);
    EnableOnly(c.printer);
    if (c.hold) {
      ASSERT_TRUE(HoldNewJobs(c.queue)) << cupsLastErrorString();
    }
    const auto start = steady_clock::now();
    const ConnectorRun run = RunConnector(nullptr, false, kWaitMs);
    const double took = std::chrono::duration<double>(steady_clock::now() - start).count();
    SCOPED_TRACE(run.said);
    std::printf("%s: %.1f s\n", c.printer, took);
    EXPECT_LT(took, kWaitMs / 1000.0 + 6);
    const std::vector<CupsJob> jobs = CupsJobs(c.queue);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, c.cupsState);
    const auto withJob = [&](std::string text) {
      const std::size_t at = text.find("%d");
      return at == std::string::npos ? text : text.replace(at, 2, std::to_string(jobs[0].id));
    };
    const cptest::JobView job = user.Jobs()[TitleOf(c.printer)];
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.message.rfind(withJob(c.message), 0), 0u) << job.message;
    EXPECT_NE(run.said.find(withJob(c.line)), std::string::npos);
    if (std::string(c.status) == "DONE") {
      EXPECT_GT(took, 2.5) << "the slow job took its time";
      EXPECT_TRUE(SameBytes(ReadFile(cups_->OutputOf(c.queue)), documents_.at(c.printer)));
    }
  }
}

}  // namespace
