// The example connector sharing the CUPS destinations of a cupsd of the test's own with the real
// local service: which ones it registers, what their capabilities and state say, how the service
// follows CUPS from run to run, and a job's ticket as the CUPS job's attributes.
#include <cjson/cJSON.h>
#include <cups/cups.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "support/account_client.h"
#include "support/captured_output.h"
#include "support/cups_daemon.h"
#include "support/cups_service_fixture.h"
#include "support/endpoints.h"
#include "support/local_service_fixture.h"
#include "support/local_service_process.h"
#include "support/service_config.h"
#include "support/test_env.h"
#include "support/test_pki.h"

namespace {

using cptest::Json;
using cptest::Str;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kEmail = "share.user@example.com";
const std::string kPassword = "share-pass";
const std::string kProxy = "nas-test-1";

// The queues: one whose driver offers two-sided, colour and four sizes, one that offers none of
// them (enabled through a printer's section that names it), one stopped with a message, and one
// the device does not enable.
const char kFull[] = "share-full";
const char kPlain[] = "share-plain";
const char kStopped[] = "share-stopped";
const char kOff[] = "share-off";

const std::vector<cptest::CupsQueue> kQueues = {
    {kFull, false, true, "", ""},
    {kPlain, false, true, "", ""},
    {kStopped, true, true, "Out of paper in tray 2", ""},
    {kOff, false, true, "", ""},
};

std::string Section(const std::string& name, const std::string& enable, const std::string& destination = "") {
  std::string text =
      "[" + name + "]\nenable google cloud print = " + enable + "\ndriver = laser-ps\ndriver brand = Example\n";
  if (!destination.empty()) text += "cups destination = " + destination + "\n";
  return text;
}

const std::string kPrinterConf =
    Section(kFull, "on") + Section("Front Desk", "on", kPlain) + Section(kStopped, "on") + Section(kOff, "off");

std::string Pdf(const std::string& tag) {
  std::string pdf = "%PDF-1.4\n% " + tag + "\n";
  for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
  return pdf + "\n%%EOF\n";
}

// ---- CUPS as an administrator changes it ----------------------------------------------------------

ipp_t* QueueRequest(ipp_op_t operation, const std::string& queue) {
  ipp_t* request = ippNewRequest(operation);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

bool Done(ipp_t* response) {
  ippDelete(response);
  return cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
}

bool DeleteQueue(const std::string& queue) {
  return Done(cupsDoRequest(CUPS_HTTP_DEFAULT, QueueRequest(IPP_OP_CUPS_DELETE_PRINTER, queue), "/admin/"));
}

// As `cupsdisable -r MESSAGE` stops a queue.
bool StopQueue(const std::string& queue, const std::string& message) {
  ipp_t* request = QueueRequest(IPP_OP_PAUSE_PRINTER, queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state-message", nullptr, message.c_str());
  return Done(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
}

// As `lpadmin -P FILE` gives a queue another driver.
bool ChangePpd(const std::string& queue, const std::string& ppd) {
  return Done(cupsDoFileRequest(CUPS_HTTP_DEFAULT, QueueRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue), "/admin/",
                                ppd.c_str()));
}

bool HoldNewJobs(const std::string& queue) {
  ipp_t* request = QueueRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue);
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "job-hold-until-default", nullptr, "indefinite");
  return Done(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
}

ipp_t* JobRequest(ipp_op_t operation, int id) {
  ipp_t* request = ippNewRequest(operation);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// A held CUPS job's attributes that a ticket may set, as Get-Job-Attributes reads them back; an
// attribute the job does not hold is absent.
std::map<std::string, std::string> TicketAttributes(int id) {
  static const char* const kNames[] = {"copies",
                                       "sides",
                                       "print-color-mode",
                                       "page-ranges",
                                       "media",
                                       "orientation-requested",
                                       "multiple-document-handling"};
  ipp_t* request = JobRequest(IPP_OP_GET_JOB_ATTRIBUTES, id);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 7, nullptr, kNames);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::map<std::string, std::string> found;
  for (const char* name : kNames) {
    ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
    if (attribute == nullptr) continue;
    char text[256];
    ippAttributeString(attribute, text, sizeof text);
    found[name] = text;
  }
  ippDelete(response);
  return found;
}

std::vector<int> CupsJobIds(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) ids.push_back(jobs[i].id);
  cupsFreeJobs(count, jobs);
  return ids;
}

// ---- The service as the account's user sees it ----------------------------------------------------

class User {
 public:
  User() { EXPECT_TRUE(account_.SignIn(kEmail, kPassword)); }

  // This proxy's printers by name.
  std::map<std::string, Json> Listed() {
    Json answer = cptest::Parse(account_.Call("list", "proxy=" + kProxy));
    std::map<std::string, Json> byName;
    const cJSON* printer = nullptr;
    cJSON_ArrayForEach(printer, cJSON_GetObjectItemCaseSensitive(answer.get(), "printers")) {
      byName[Str(printer, "name")] = Json(cJSON_Duplicate(printer, 1));
    }
    return byName;
  }
  // One printer with its capabilities.
  Json Printer(const std::string& id) {
    Json answer = cptest::Parse(account_.Call("printer", "printerid=" + id));
    return Json(cJSON_DetachItemFromObjectCaseSensitive(answer.get(), "printer"));
  }
  std::string Submit(const std::string& printerId, const std::string& title, const std::string& ticket,
                     const std::string& pdf) {
    const std::string id = account_.Submit(printerId, title, pdf, ticket);
    EXPECT_FALSE(id.empty()) << title;
    return id;
  }
  // A job's status and message.
  std::pair<std::string, std::string> Job(const std::string& id) {
    for (const auto& entry : account_.Jobs()) {
      if (entry.second.id == id) return {entry.second.status, entry.second.message};
    }
    return {};
  }

 private:
  cptest::AccountClient account_;
};

// A section of a printer's capabilities: the `type` (or `name`) of each option, "*" after the
// default one; "absent" when the printer has no such section.
std::string Options(const cJSON* printer, const char* section) {
  const cJSON* found = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(printer, "capabilities"), "printer"), section);
  if (found == nullptr) return "absent";
  std::string text;
  const cJSON* option = nullptr;
  cJSON_ArrayForEach(option, cJSON_GetObjectItemCaseSensitive(found, "option")) {
    const std::string label = Str(option, "type").empty() ? Str(option, "name") : Str(option, "type");
    text += (text.empty() ? "" : " ") + label + (cJSON_IsTrue(cJSON_GetObjectItem(option, "is_default")) ? "*" : "");
  }
  return text;
}

const cJSON* Capability(const cJSON* printer, const char* section) {
  return cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(printer, "capabilities"), "printer"), section);
}

std::string Reasons(const cJSON* printer) {
  std::string text;
  const cJSON* reason = nullptr;
  cJSON_ArrayForEach(reason, cJSON_GetObjectItemCaseSensitive(printer, "stateReasons")) {
    text += (text.empty() ? "" : ",") + std::string(reason->valuestring);
  }
  return text;
}

double Number(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// ---- The fixture ------------------------------------------------------------------------------------

using cptest::ConnectorRun;

class ConnectorShare : public cptest::CupsServiceTest {
 protected:
  void SetUp() override {
    CupsServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cptest::ServiceConfig config;
    config.accounts = {{kEmail, kPassword, ""}};
    StartBoth(config, kQueues, kPlain, kEmail, kPassword,
              [](cptest::CupsDaemon& cups) { cups.UsePpd(kFull, CPTEST_DUPLEX_COLOR_PPD); });
    cptest::WritePrinterConf(kPrinterConf);
  }

  // One connector run with --share, as a start of the command runs it.
  ConnectorRun Share(long cupsWaitMs = 5000) {
    return RunThroughCups(cupsWaitMs, [](connector_options& options) {
      options.share = 1;
      options.proxy = kProxy.c_str();
    });
  }
};

// Exactly the enabled destinations are registered, each with what its driver offers and its
// state; a second start finds them listed and registers or updates nothing.
TEST_F(ConnectorShare, RegistersExactlyTheEnabledDestinationsWithWhatCupsReportsAndNothingTwice) {
  const ConnectorRun first = Share();
  SCOPED_TRACE(first.said);
  EXPECT_EQ(first.result, CONNECTOR_EXIT_OK);
  User user;
  std::map<std::string, Json> listed = user.Listed();
  std::set<std::string> names;
  for (const auto& entry : listed) names.insert(entry.first);
  EXPECT_EQ(names, (std::set<std::string>{kFull, kPlain, kStopped}));

  struct Case {
    const char* queue;
    const char* duplex;
    const char* color;
    const char* media;
    const char* state;
    const char* message;
  };
  const Case kCases[] = {
      {kFull, "NO_DUPLEX* LONG_EDGE SHORT_EDGE", "STANDARD_COLOR* STANDARD_MONOCHROME",
       "ISO_A4* ISO_A5 ISO_A3 NA_LETTER", "idle", ""},
      {kPlain, "absent", "absent", "ISO_A4*", "idle", ""},
      {kStopped, "absent", "absent", "ISO_A4*", "stopped", "Out of paper in tray 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.queue);
    ASSERT_EQ(listed.count(c.queue), 1u);
    const std::string id = Str(listed[c.queue].get(), "id");
    Json printer = user.Printer(id);
    EXPECT_EQ(Str(printer.get(), "proxy"), kProxy);
    EXPECT_EQ(Options(printer.get(), "duplex"), c.duplex);
    EXPECT_EQ(Options(printer.get(), "color"), c.color);
    EXPECT_EQ(Options(printer.get(), "media_size"), c.media);
    EXPECT_EQ(Options(printer.get(), "page_orientation"), "PORTRAIT LANDSCAPE");
    EXPECT_EQ(Number(Capability(printer.get(), "copies"), "max"), 9999);
    EXPECT_NE(Capability(printer.get(), "page_range"), nullptr);
    EXPECT_EQ(Str(printer.get(), "state"), c.state);
    EXPECT_EQ(Str(printer.get(), "stateMessage"), c.message);
    EXPECT_NE(first.said.find("shared printer " + std::string(c.queue) + ": registered as " + id), std::string::npos);
  }
  EXPECT_NE(Reasons(listed[kStopped].get()).find("paused"), std::string::npos) << Reasons(listed[kStopped].get());
  // A4 as the service measures it.
  const Json full = user.Printer(Str(listed[kFull].get(), "id"));
  const cJSON* a4 =
      cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(Capability(full.get(), "media_size"), "option"), 0);
  EXPECT_EQ(Number(a4, "width_microns"), 210000);
  EXPECT_EQ(Number(a4, "height_microns"), 297000);

  const ConnectorRun second = Share();
  SCOPED_TRACE(second.said);
  EXPECT_EQ(second.result, CONNECTOR_EXIT_OK);
  EXPECT_EQ(second.said.find("shared printer"), std::string::npos) << "nothing changed, so nothing is sent";
  std::map<std::string, Json> again = user.Listed();
  ASSERT_EQ(again.size(), 3u);
  for (auto& [name, printer] : listed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Str(again[name].get(), "id"), Str(printer.get(), "id"));
    EXPECT_EQ(Number(again[name].get(), "updateTime"), Number(printer.get(), "updateTime"));
  }
}

// What an administrator does to CUPS reaches the service on the next run, and only that: a queue
// removed is deleted, a queue stopped shows as stopped with its message, a new driver updates the
// capabilities, and a printer the configuration no longer enables is deleted too.
TEST_F(ConnectorShare, TheServiceFollowsWhatChangesInCups) {
  ASSERT_EQ(Share().result, CONNECTOR_EXIT_OK);
  User user;
  std::map<std::string, Json> before = user.Listed();
  ASSERT_EQ(before.size(), 3u);

  ASSERT_TRUE(DeleteQueue(kPlain)) << cupsLastErrorString();
  ASSERT_TRUE(StopQueue(kFull, "Cover open")) << cupsLastErrorString();
  ASSERT_TRUE(ChangePpd(kStopped, CPTEST_DUPLEX_COLOR_PPD)) << cupsLastErrorString();
  const ConnectorRun changed = Share();
  SCOPED_TRACE(changed.said);
  EXPECT_EQ(changed.result, CONNECTOR_EXIT_OK);
  std::map<std::string, Json> after = user.Listed();
  EXPECT_EQ(after.count(kPlain), 0u) << "a queue gone from CUPS is deleted at the service";
  EXPECT_NE(changed.said.find("shared printer share-plain: deleted at the service (no longer in CUPS)"),
            std::string::npos);
  ASSERT_EQ(after.count(kFull), 1u);
  EXPECT_EQ(Str(after[kFull].get(), "state"), "stopped");
  EXPECT_EQ(Str(after[kFull].get(), "stateMessage"), "Cover open");
  EXPECT_NE(Reasons(after[kFull].get()).find("paused"), std::string::npos);
  EXPECT_EQ(Str(after[kFull].get(), "capabilitiesHash"), Str(before[kFull].get(), "capabilitiesHash"))
      << "a state change leaves the capabilities as they were";
  ASSERT_EQ(after.count(kStopped), 1u);
  EXPECT_NE(Str(after[kStopped].get(), "capabilitiesHash"), Str(before[kStopped].get(), "capabilitiesHash"));
  Json redriven = user.Printer(Str(after[kStopped].get(), "id"));
  EXPECT_EQ(Options(redriven.get(), "duplex"), "NO_DUPLEX* LONG_EDGE SHORT_EDGE");
  EXPECT_EQ(Str(after[kStopped].get(), "id"), Str(before[kStopped].get(), "id")) << "updated, not registered anew";

  cptest::WritePrinterConf(Section(kFull, "off") + Section(kStopped, "on"));
  const ConnectorRun disabled = Share();
  SCOPED_TRACE(disabled.said);
  std::map<std::string, Json> last = user.Listed();
  EXPECT_EQ(last.count(kFull), 0u);
  EXPECT_EQ(last.count(kStopped), 1u);
  EXPECT_NE(disabled.said.find("shared printer share-full: deleted at the service (no longer enabled for cloud "
                               "printing)"),
            std::string::npos);
}

// A job with 2 copies, long-edge two-sided, monochrome and pages 1-2: CUPS holds it with exactly
// those attributes, the queue's device gets the document as the service had it, and the job's
// line says the options.
TEST_F(ConnectorShare, AJobsTicketIsTheCupsJobsAttributes) {
  ASSERT_EQ(Share().result, CONNECTOR_EXIT_OK);
  User user;
  const std::string printerId = Str(user.Listed()[kFull].get(), "id");
  const std::string pdf = Pdf("ticket");
  const std::string jobId =
      user.Submit(printerId, "Report",
                  R"({"version":"1.0","print":{"copies":{"copies":2},"duplex":{"type":"LONG_EDGE"},)"
                  R"("color":{"type":"STANDARD_MONOCHROME"},"page_range":{"interval":[{"start":1,"end":2}]}}})",
                  pdf);
  ASSERT_TRUE(HoldNewJobs(kFull)) << cupsLastErrorString();

  ConnectorRun run;
  std::thread connector([&] { run = Share(60000); });
  std::vector<int> held;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (held.empty() && steady_clock::now() < deadline) {
    held = CupsJobIds(kFull);
    if (held.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  std::map<std::string, std::string> attributes;
  if (!held.empty()) {
    attributes = TicketAttributes(held[0]);
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, JobRequest(IPP_OP_RELEASE_JOB, held[0]), "/jobs/"));
  }
  connector.join();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"copies", "2"},
                                                            {"sides", "two-sided-long-edge"},
                                                            {"print-color-mode", "monochrome"},
                                                            {"page-ranges", "1-2"}}));
  SCOPED_TRACE(run.said);
  EXPECT_EQ(run.result, CONNECTOR_EXIT_OK);
  EXPECT_EQ(cptest::ReadFile(cups_->OutputOf(kFull)), pdf);
  EXPECT_EQ(user.Job(jobId), (std::pair<std::string, std::string>{"DONE", ""})) << "nothing was left out";
  EXPECT_NE(run.said.find("job " + jobId + " \"Report\": DONE, " + std::to_string(pdf.size()) +
                          " bytes printed on share-full as CUPS job " + std::to_string(held[0]) +
                          ", with copies=2 sides=two-sided-long-edge print-color-mode=monochrome page-ranges=1-2\n"),
            std::string::npos);
}

// What the destination does not offer is left out of the CUPS job and said on the job's line;
// what it offers is still honoured.
TEST_F(ConnectorShare, AnOptionTheDestinationDoesNotOfferIsLeftOutAndSaid) {
  ASSERT_EQ(Share().result, CONNECTOR_EXIT_OK);
  User user;
  const std::string jobId =
      user.Submit(Str(user.Listed()[kPlain].get(), "id"), "Poster",
                  R"({"version":"1.0","print":{"copies":{"copies":3},"duplex":{"type":"SHORT_EDGE"},)"
                  R"("color":{"type":"STANDARD_COLOR"},"media_size":{"width_microns":297000,"height_microns":420000},)"
                  R"("page_orientation":{"type":"LANDSCAPE"}}})",
                  Pdf("poster"));
  const ConnectorRun run = Share();
  SCOPED_TRACE(run.said);
  EXPECT_EQ(run.result, CONNECTOR_EXIT_OK);
  const auto [status, message] = user.Job(jobId);
  EXPECT_EQ(status, "DONE");
  // The service hears it too (a message is cut to what a report carries).
  EXPECT_EQ(message.rfind("left out: duplex SHORT_EDGE (share-plain does not offer two-sided-short-edge); ", 0), 0u)
      << message;
  EXPECT_NE(run.said.find("\"Poster\": DONE, "), std::string::npos);
  EXPECT_NE(run.said.find(", with copies=3 orientation-requested=4, left out: duplex SHORT_EDGE (share-plain does "
                          "not offer two-sided-short-edge); color STANDARD_COLOR (share-plain does not offer color); "
                          "media_size 297x420 mm (share-plain has no such size)\n"),
            std::string::npos);
  const std::vector<int> jobs = CupsJobIds(kPlain);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(TicketAttributes(jobs[0]),
            (std::map<std::string, std::string>{{"copies", "3"}, {"orientation-requested", "landscape"}}));
}

}  // namespace
