// The local service's web console over its API: its token, and the jobs it submits, cancels and
// deletes.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "support/local_service_fixture.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- The console ---------------------------------------------------------------------------------

TEST(LocalServiceConsole, PageAndApiRefuseRequestsWithoutTheToken) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string token = ConsoleToken(service);
  EXPECT_EQ(cptest::FileMode(service.State() + "/console-token"), 0600);
  EXPECT_EQ(cptest::FileMode(service.State() + "/console-url"), 0600);
  EXPECT_EQ(ReadFile(service.State() + "/console-url"), service.Url("/?token=" + token) + "\n");
  Client client(service.CaFile());

  struct Case {
    const char* method;
    std::string path;
    std::vector<std::string> headers;
  };
  std::string shorter = token.substr(0, 63);
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const Case kRefused[] = {
      {"GET", "/", {}},
      {"GET", "/", ConsoleCookie(other)},
      {"GET", "/", ConsoleCookie(shorter)},
      {"GET", "/?token=" + other, {}},
      {"GET", "/console/console.js", {}},
      {"GET", "/console/api/state", ConsoleCookie(other)},
      {"GET", "/console/api/jobs/0123456789abcdef/document", {}},
      {"GET", "/console/api/requests", ConsoleCookie(shorter)},
      {"POST", "/console/api/jobs", {}},
      {"POST", "/console/api/jobs/0123456789abcdef/cancel", {}},
      {"DELETE", "/console/api/jobs/0123456789abcdef", {}},
      // A page of another site that somehow has the cookie still may not change anything.
      {"POST", "/console/api/jobs", {ConsoleCookie(token)[0], "Origin: https://elsewhere.example"}},
  };
  for (const Case& c : kRefused) {
    const std::string method = c.method;
    const Response reply = method == "GET"    ? client.Get(service.Url(c.path), c.headers)
                           : method == "POST" ? client.Post(service.Url(c.path), "", c.headers)
                                              : client.Delete(service.Url(c.path), c.headers);
    EXPECT_EQ(reply.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(reply.body.find("\"jobs\""), std::string::npos);
    if (c.path.rfind("/console/api/", 0) == 0) {
      EXPECT_EQ(Success(reply), 0) << reply.body;
    } else {
      EXPECT_NE(reply.body.find("This console needs its token"), std::string::npos) << reply.body;
    }
  }

  // The URL's token becomes a cookie the browser keeps to itself, and leaves the address.
  const Response opened = client.Get(service.Url("/?token=" + token));
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.Header("Location"), "/");
  EXPECT_EQ(opened.Header("Set-Cookie"), "cloudprint_console=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
  const Response page = client.Get(service.Url("/"), ConsoleCookie(token));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, ReadFile(LOCAL_SERVICE_CONSOLE_DIR "/index.html"));
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(client.Get(service.Url("/console/console.js"), ConsoleCookie(token)).body,
            ReadFile(LOCAL_SERVICE_CONSOLE_DIR "/console.js"));

  // The token outlives a restart, so an open console keeps working.
  ASSERT_EQ(service.Stop(), 0);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_EQ(ConsoleToken(service), token);
  EXPECT_EQ(ReadFile(service.State() + "/console-url"), service.Url("/?token=" + token) + "\n");
}

TEST(LocalServiceConsole, SubmitsCancelsAndDeletesJobsAndListsRequestsWithoutSecrets) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client client(service.CaFile());
  const std::string auth = SignIn(client, service, "alice@example.com", kAlicePassword);
  const auto alice = PasswordHeaders(auth);
  const std::string access = AccessToken(client, service);
  client.Post(service.Url("/cloudprint/search"), "", alice);
  client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access));

  const std::string pdf = PdfBytes("from the console");
  const std::string submitUrl = service.Url("/console/api/jobs");
  struct Bad {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string file;
    long status;
    const char* message;
  };
  const Bad kBad[] = {
      {"not a PDF", {{"printerid", "alice-1"}, {"title", "x"}}, "GIF89a", 400, "The file is not a PDF document"},
      {"unknown printer", {{"printerid", "nobody-1"}, {"title", "x"}}, pdf, 404, "Printer not found: nobody-1"},
      {"no printer", {{"title", "x"}}, pdf, 400, "Choose a printer"},
  };
  for (const Bad& b : kBad) {
    const Response reply = client.PostMultipart(submitUrl, b.fields, b.file, cookie);
    EXPECT_EQ(reply.status, b.status) << b.what;
    EXPECT_EQ(Str(Parse(reply).get(), "message"), b.message) << b.what;
  }
  const Response submitted = client.PostMultipart(submitUrl, {{"printerid", "alice-1"}, {"title", ""}}, pdf, cookie);
  ASSERT_EQ(Success(submitted), 1) << submitted.body;
  Json answer = Parse(submitted);
  const cJSON* job = cJSON_GetObjectItemCaseSensitive(answer.get(), "job");
  const std::string id = Str(job, "id");
  EXPECT_EQ(Str(job, "title"), "job.pdf") << "no title: the file's name";
  EXPECT_EQ(Str(job, "submitter"), "console");
  EXPECT_EQ(Str(job, "status"), "QUEUED");

  // The device sees it like any other job of the printer.
  const std::vector<JobView> fetched = Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice));
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].id, id);
  EXPECT_EQ(client.Get(fetched[1].fileUrl, alice).body, pdf);

  const Response stateReply = client.Get(service.Url("/console/api/state"), cookie);
  ConsoleState state = ReadConsoleState(stateReply);
  ASSERT_EQ(state.printers.size(), 4u);
  // When a device last asked for the printer's jobs: alice-1's were fetched above, alice-2's never.
  EXPECT_GT(std::stoll(state.printers[0].at("lastSeen")), 0);
  EXPECT_EQ(state.printers[1].at("lastSeen"), "0");
  // Both were listed by alice's search, bob's never.
  EXPECT_GT(std::stoll(state.printers[1].at("lastListed")), 0);
  EXPECT_EQ(state.printers[2].at("lastListed"), "0");
  state.printers[0].erase("lastSeen");
  state.printers[0].erase("lastListed");
  // A printer of the configuration has no proxy, no state of a device's and offers nothing known.
  EXPECT_EQ(state.printers[0], (std::map<std::string, std::string>{{"id", "alice-1"},
                                                                   {"name", "Alice One"},
                                                                   {"owner", "alice@example.com"},
                                                                   {"proxy", ""},
                                                                   {"state", "idle"},
                                                                   {"stateMessage", ""},
                                                                   {"stateReasons", "0"},
                                                                   {"offers", "0"}}));
  ASSERT_EQ(state.jobs.size(), 3u);
  EXPECT_EQ(state.jobs[2].at("id"), id);
  EXPECT_EQ(state.jobs[2].at("size"), std::to_string(pdf.size()));
  EXPECT_EQ(state.jobs[0].at("submitter"), "configuration");
  // Newest first; the console's own polling is not among them.
  std::vector<std::string> seen;
  for (const auto& r : state.requests)
    seen.push_back(r.at("method") + " " + r.at("path") + " " + r.at("status") + " " + r.at("account"));
  const std::vector<std::string> expected{
      "GET /cloudprint/download/" + id + " 200 password",
      "POST /cloudprint/fetch 200 password",
      "POST /console/api/jobs 200 console",
      "POST /console/api/jobs 400 console",
      "POST /console/api/jobs 404 console",
      "POST /console/api/jobs 400 console",
      "POST /cloudprint/search 200 OAuth",
      "POST /cloudprint/search 200 password",
      "POST /o/oauth2/token 200 OAuth",
      "POST /accounts/ClientLogin 200 password",
  };
  EXPECT_EQ(seen, expected);
  for (const std::string& secret : {std::string(kAlicePassword), Escape(kAlicePassword), auth, access,
                                    std::string(kRefreshToken), std::string(kClientSecret), ConsoleToken(service)}) {
    EXPECT_EQ(stateReply.body.find(secret), std::string::npos) << "the console shows a secret: " << secret;
  }

  // Cancelled: it ends as ERROR, and the device can no longer finish it.
  const Response cancelled = client.Post(service.Url("/console/api/jobs/" + id + "/cancel"), "", cookie);
  ASSERT_EQ(Success(cancelled), 1) << cancelled.body;
  Json cancelledBody = Parse(cancelled);
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(cancelledBody.get(), "job"), "status"), "ERROR");
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(cancelledBody.get(), "job"), "message"), "Cancelled from the console");
  EXPECT_EQ(client.Post(service.Url("/cloudprint/control"), "jobid=" + id + "&status=DONE", alice).status, 409);
  EXPECT_EQ(client.Post(service.Url("/console/api/jobs/" + id + "/cancel"), "", cookie).status, 409);

  // Deleted: gone from the console, the device and the state folder.
  EXPECT_EQ(Success(client.Delete(service.Url("/console/api/jobs/" + id), cookie)), 1);
  EXPECT_FALSE(cptest::FileExists(service.State() + "/jobs/" + id + ".pdf"));
  EXPECT_EQ(ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie)).jobs.size(), 2u);
  EXPECT_EQ(client.Get(fetched[1].fileUrl, alice).status, 404);
  EXPECT_EQ(client.Delete(service.Url("/console/api/jobs/" + id), cookie).status, 404);
}

// The jobs as the console's state answer names them after a look: (id, status) of what changed,
// the deleted ids, and whether it is every job.
struct Changes {
  std::vector<std::pair<std::string, std::string>> jobs;
  std::vector<std::string> deleted;
  bool everything = false;
  std::string next;  // the query of the next look
};

Changes Look(Client& client, const Service& service, const std::vector<std::string>& cookie, const std::string& query) {
  Changes changes;
  Json body = Parse(client.Get(service.Url("/console/api/state" + query), cookie));
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body.get(), "jobs")) {
    changes.jobs.emplace_back(
        Str(item, "id"),
        Str(item, "status") + (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "cancelled")) ? " cancelled" : ""));
  }
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body.get(), "deleted")) {
    changes.deleted.push_back(item->valuestring);
  }
  changes.everything = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body.get(), "everything"));
  const auto number = [&](const char* name) {
    return std::to_string(static_cast<long long>(cJSON_GetObjectItemCaseSensitive(body.get(), name)->valuedouble));
  };
  changes.next = "?instance=" + number("instance") + "&since=" + number("cursor");
  return changes;
}

// A look after a look carries only what changed in between: a new job, a status change, a
// device's fetch, a deletion; nothing when nothing did; every job again for a cursor of another
// start. Cancelled jobs say so; a reprint is a new job from the same document; "cancel all
// queued" leaves a printer's job in progress to its device.
// The document link serves the file the store keeps for a stored job and nothing else its folder
// holds: not a file no job owns, not a link, wherever it points.
TEST(LocalServiceConsole, DocumentLinkServesOnlyAStoredJobsOwnFileAndFollowsNoLink) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client client(service.CaFile());
  const auto submit = [&](const std::string& title) {
    Json body = Parse(client.PostMultipart(service.Url("/console/api/jobs"),
                                           {{"printerid", "alice-1"}, {"title", title}}, PdfBytes(title), cookie));
    return Str(cJSON_GetObjectItemCaseSensitive(body.get(), "job"), "id");
  };
  const std::string kept = submit("Kept");
  const std::string linked = submit("Linked");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(linked.empty());
  const std::string outside = service.Dir("outside.pdf");
  const std::string secret = PdfBytes("outside the state folder");
  WriteFile(outside, secret);
  const std::string documents = service.State() + "/jobs/";
  ASSERT_EQ(unlink((documents + linked + ".pdf").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (documents + linked + ".pdf").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (documents + "00000000000000aa.pdf").c_str()), 0);
  WriteFile(documents + "00000000000000bb.pdf", secret);

  const Response served = client.Get(service.Url("/console/api/jobs/" + kept + "/document"), cookie);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(served.body, PdfBytes("Kept"));
  const std::pair<const char*, std::string> kRefused[] = {{"a job's document made a link", linked},
                                                          {"a link no job owns", "00000000000000aa"},
                                                          {"a file no job owns", "00000000000000bb"}};
  for (const auto& [what, id] : kRefused) {
    const Response reply = client.Get(service.Url("/console/api/jobs/" + id + "/document"), cookie);
    EXPECT_EQ(reply.status, 404) << what;
    EXPECT_EQ(Str(Parse(reply).get(), "message"), "No such job") << what;
  }
}

TEST(LocalServiceConsole, StateAfterALookCarriesOnlyWhatChangedAndJobActionsWorkOnRowsAndPrinters) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client client(service.CaFile());
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));

  const Changes first = Look(client, service, cookie, "");
  EXPECT_TRUE(first.everything);
  ASSERT_EQ(first.jobs.size(), 2u);
  const std::string seeded = first.jobs[0].first;
  const Changes quiet = Look(client, service, cookie, first.next);
  EXPECT_FALSE(quiet.everything);
  EXPECT_TRUE(quiet.jobs.empty());
  EXPECT_TRUE(quiet.deleted.empty());

  const auto submit = [&](const std::string& title) {
    Json body = Parse(client.PostMultipart(service.Url("/console/api/jobs"),
                                           {{"printerid", "alice-1"}, {"title", title}}, PdfBytes(title), cookie));
    return Str(cJSON_GetObjectItemCaseSensitive(body.get(), "job"), "id");
  };
  const std::string second = submit("Second");
  ASSERT_EQ(Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice)).size(), 2u);
  ASSERT_EQ(client.Post(service.Url("/cloudprint/control"), "jobid=" + seeded + "&status=IN_PROGRESS", alice).status,
            200);
  const Changes after = Look(client, service, cookie, quiet.next);
  EXPECT_FALSE(after.everything);
  // Both fetched by the device; the seeded one printing, the new one still queued.
  EXPECT_EQ(after.jobs,
            (std::vector<std::pair<std::string, std::string>>{{seeded, "IN_PROGRESS"}, {second, "QUEUED"}}));

  // Reprint: a new job of the same printer and title, from the same document.
  const Response reprinted = client.Post(service.Url("/console/api/jobs/" + second + "/reprint"), "", cookie);
  ASSERT_EQ(Success(reprinted), 1) << reprinted.body;
  Json reprintBody = Parse(reprinted);
  const cJSON* copy = cJSON_GetObjectItemCaseSensitive(reprintBody.get(), "job");
  EXPECT_NE(Str(copy, "id"), second);
  EXPECT_EQ(Str(copy, "title"), "Second");
  EXPECT_EQ(Str(copy, "printerid"), "alice-1");
  EXPECT_EQ(client.Get(Str(copy, "fileUrl"), alice).body, PdfBytes("Second"));
  EXPECT_EQ(client.Post(service.Url("/console/api/jobs/00000000000000ff/reprint"), "", cookie).status, 404);

  // Cancel all queued: the two queued ones, not the one in progress; a printer of nobody's is 404.
  const Response cancelled = client.Post(service.Url("/console/api/printers/alice-1/cancel-queued"), "", cookie);
  ASSERT_EQ(Success(cancelled), 1) << cancelled.body;
  EXPECT_EQ(Str(Parse(cancelled).get(), "message"), "2 queued jobs cancelled.");
  EXPECT_EQ(client.Post(service.Url("/console/api/printers/nobody-1/cancel-queued"), "", cookie).status, 404);
  EXPECT_EQ(client.Post(service.Url("/console/api/printers/alice-1/cancel-queued"), "", {}).status, 403);
  ASSERT_EQ(Success(client.Delete(service.Url("/console/api/jobs/" + Str(copy, "id")), cookie)), 1);
  const Changes last = Look(client, service, cookie, after.next);
  EXPECT_EQ(last.jobs, (std::vector<std::pair<std::string, std::string>>{{second, "ERROR cancelled"}}));
  EXPECT_EQ(last.deleted, std::vector<std::string>{Str(copy, "id")});
  EXPECT_EQ(Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice)).size(), 1u);

  // A cursor of another start, or one from the future, gets every job.
  ASSERT_EQ(service.Stop(), 0);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const Changes restarted = Look(client, service, cookie, last.next);
  EXPECT_TRUE(restarted.everything);
  EXPECT_EQ(restarted.jobs.size(), 3u);
  EXPECT_TRUE(
      Look(client, service, cookie, restarted.next.substr(0, restarted.next.find("&since=")) + "&since=99").everything);
}

// The options chosen in the console travel as the job's ticket: checked as a cloud print submit
// checks one, handed to the device as sent, and kept by a reprint.
TEST(LocalServiceConsole, AJobsOptionsAreItsTicketAndAReprintKeepsThem) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client client(service.CaFile());
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const std::string submitUrl = service.Url("/console/api/jobs");
  const std::string pdf = PdfBytes("with options");
  const std::string ticket = R"({"version":"1.0","print":{"copies":{"copies":2},"duplex":{"type":"LONG_EDGE"},)"
                             R"("color":{"type":"STANDARD_MONOCHROME"}}})";

  const Response refused = client.PostMultipart(
      submitUrl, {{"printerid", "alice-2"}, {"title", "x"}, {"ticket", R"({"print":{"duplex":{"type":"BOTH"}}})"}}, pdf,
      cookie);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Str(Parse(refused).get(), "message"),
            "ticket: print.duplex.type must be one of NO_DUPLEX, LONG_EDGE, SHORT_EDGE");

  const Response submitted =
      client.PostMultipart(submitUrl, {{"printerid", "alice-2"}, {"title", "Report"}, {"ticket", ticket}}, pdf, cookie);
  ASSERT_EQ(Success(submitted), 1) << submitted.body;
  const std::string id = Str(cJSON_GetObjectItemCaseSensitive(Parse(submitted).get(), "job"), "id");
  const Response reprinted = client.Post(service.Url("/console/api/jobs/" + id + "/reprint"), "", cookie);
  ASSERT_EQ(Success(reprinted), 1) << reprinted.body;

  // What the device fetches: both jobs, each with the ticket as it was chosen.
  Json fetched = Parse(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-2", alice));
  const cJSON* jobs = cJSON_GetObjectItemCaseSensitive(fetched.get(), "jobs");
  ASSERT_EQ(cJSON_GetArraySize(jobs), 2);
  for (int i = 0; i < 2; ++i) {
    char* sent = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(jobs, i), "ticket"));
    EXPECT_EQ(std::string(sent != nullptr ? sent : ""), ticket) << "job " << i;
    cJSON_free(sent);
  }
}

}  // namespace
