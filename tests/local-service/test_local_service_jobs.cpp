// Printing through the local service: fetching, downloading, reporting and submitting jobs as a
// connector and a user's application do, and the shipped sample.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/local_service_fixture.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- Printing -----------------------------------------------------------------------------------

TEST(LocalServiceJobs, PasswordAccountFetchesDownloadsAndReportsItsQueuedJob) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string auth = SignIn(client, service, "alice@example.com", kAlicePassword);
  const auto headers = PasswordHeaders(auth);

  // Search: the account's own printers only.
  Response reply = client.Post(service.Url("/cloudprint/search"), "", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  // SignIn has already opened a connection on this client, so the search has to travel over that
  // one. A service that closed the connection after each answer would show up here as a count
  // above zero.
  EXPECT_EQ(reply.newConnections, 0) << "calls should reuse the kept-alive connection";
  std::vector<std::string> printers;
  Json body = Parse(reply);
  const cJSON* printer = nullptr;
  cJSON_ArrayForEach(printer, cJSON_GetObjectItemCaseSensitive(body.get(), "printers")) {
    // Each printer is reduced to "id=name" so that one vector comparison checks ids, names, their
    // order and that no other account's printer slipped in. In the expected list alice-2 carries
    // its own id as its name.
    printers.push_back(Str(printer, "id") + "=" + Str(printer, "name"));
  }
  EXPECT_EQ(printers, (std::vector<std::string>{"alice-1=Alice One", "alice-2=alice-2"}));

  // Fetch: the queued job, with a file address on the host the caller used.
  reply = client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  std::vector<JobView> jobs = Jobs(reply);
  ASSERT_EQ(jobs.size(), 1u);
  // A copy, not a reference: `jobs` is reassigned by later calls, which would leave a reference
  // dangling while `job.id` is still needed down to the last control call.
  const JobView job = jobs[0];
  EXPECT_EQ(job.title, "First");
  EXPECT_EQ(job.status, "QUEUED");
  EXPECT_EQ(job.fileUrl, service.Url("/cloudprint/download/" + job.id));

  // Download, as a GET and as the empty POST that a handle which posted before sends.
  for (const bool asPost : {false, true}) {
    // Both ways must give the same status, type and bytes, and downloading twice must work, so a
    // download does not use up the job. Its status is changed only by the control calls below.
    reply = asPost ? client.Post(job.fileUrl, "", headers) : client.Get(job.fileUrl, headers);
    EXPECT_EQ(reply.status, 200) << (asPost ? "POST" : "GET");
    EXPECT_EQ(reply.Header("Content-Type"), "application/pdf");
    EXPECT_EQ(reply.body, PdfBytes("first")) << (asPost ? "POST" : "GET");
  }

  // Control: in progress keeps it fetchable, done takes it out of the queue for good.
  reply = client.Post(service.Url("/cloudprint/control"), "jobid=" + job.id + "&status=IN_PROGRESS", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  // The temporary that Parse returns lives until the end of this full expression, so the nested
  // pointer is still valid while Str reads it. Splitting the line would need a named Json to keep
  // the tree alive.
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(Parse(reply).get(), "job"), "status"), "IN_PROGRESS");
  jobs = Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", headers));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "IN_PROGRESS");
  // Handed back (a connector that could not print it for now): queued again, with its reason.
  reply = client.Post(service.Url("/cloudprint/control"), "jobid=" + job.id + "&status=QUEUED&message=queue+stopped",
                      headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  // The job must be fetchable again after being handed back. Fetch answers this, while the jobs
  // call below supplies the status and message; the "+" sent in the form comes back as a blank in
  // "queue stopped".
  EXPECT_EQ(Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", headers)).size(), 1u);
  jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "QUEUED");
  EXPECT_EQ(jobs[0].message, "queue stopped");
  reply =
      client.Post(service.Url("/cloudprint/control"), "jobid=" + job.id + "&status=DONE&message=printed+ok", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  reply = client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", headers);
  EXPECT_EQ(Success(reply), 1);
  EXPECT_TRUE(Jobs(reply).empty()) << reply.body;

  // The jobs call still lists a finished job that fetch no longer offers, so this is where its
  // final status and message can be read.
  jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "DONE");
  EXPECT_EQ(jobs[0].message, "printed ok");
  // DONE is final: neither a failure report nor a hand-back may reopen the job, and both are
  // answered with 409. The listing after the loop confirms that the refused calls left the status
  // as it was.
  for (const char* status : {"ERROR", "QUEUED"}) {
    reply = client.Post(service.Url("/cloudprint/control"), "jobid=" + job.id + "&status=" + status, headers);
    EXPECT_EQ(reply.status, 409) << status;
  }
  // `reply` still holds the answer to the loop's last call, the one with status=QUEUED.
  EXPECT_EQ(Success(reply), 0);
  jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "DONE");
}

TEST(LocalServiceJobs, CallsOnOtherAccountsJobsOrWithBadFieldsAreRefused) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto bob = PasswordHeaders(SignIn(client, service, "bob@example.com", "bob-password"));
  // The id is taken from bob's own listing so that the cases below aim at a job that really
  // exists. With an invented id, a 404 would not show that ownership is checked.
  const std::vector<JobView> bobJobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", bob));
  ASSERT_EQ(bobJobs.size(), 1u);
  const std::string bobJob = bobJobs[0].id;
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const std::string pdf = Escape("JVBERi0xLjQK");  // "%PDF-1.4\n"
  struct Case {
    const char* what;
    std::string call;
    std::string form;
    long status;
  };
  // A target that belongs to someone else gets the same 404 as an unknown printer, while missing
  // or malformed fields get 400. The unknown status is sent for bob's job and still expects 400,
  // so the status value has to be judged before the job's owner. In the bad Base64 case,
  // "%25%25%25" arrives as "%%%".
  const Case kCases[] = {
      {"fetch of another's printer", "fetch", "printerid=bob-1", 404},
      {"fetch without printer", "fetch", "", 400},
      {"fetch of an unknown printer", "fetch", "printerid=nope", 404},
      {"control of another's job", "control", "jobid=" + bobJob + "&status=DONE", 404},
      {"control without job", "control", "status=DONE", 400},
      {"control to an unknown status", "control", "jobid=" + bobJob + "&status=PRINTED", 400},
      {"download of another's job", "download/" + bobJob, "", 404},
      {"submit to another's printer", "submit", "printerid=bob-1&title=t&content=" + pdf, 404},
      {"submit of a non-PDF", "submit", "printerid=alice-1&title=t&content=" + Escape("aGVsbG8="), 400},
      {"submit of bad Base64", "submit", "printerid=alice-1&title=t&content=%25%25%25", 400},
      {"submit without title", "submit", "printerid=alice-1&content=" + pdf, 400},
      {"submit of another type", "submit", "printerid=alice-1&title=t&contentType=text%2Fplain&content=" + pdf, 400},
  };
  for (const Case& c : kCases) {
    const Response reply = client.Post(service.Url("/cloudprint/" + c.call), c.form, alice);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    // A refusal has to show in three places: the HTTP status, the success field of the body and a
    // message that is not empty.
    EXPECT_EQ(Success(reply), 0) << c.what;
    EXPECT_FALSE(Str(Parse(reply).get(), "message").empty()) << c.what;
  }
  // Nothing of that touched bob's job.
  const auto jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", bob));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "QUEUED");
  // Alice's printer still has just its one job, so none of the refused submits aimed at alice-1
  // left a job behind.
  EXPECT_EQ(Jobs(client.Post(service.Url("/cloudprint/jobs"), "printerid=alice-1", alice)).size(), 1u);
}

TEST(LocalServiceJobs, SubmittedJobsAreQueuedAndDownloadByteForByte) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = OAuthHeaders(AccessToken(client, service));
  const std::string pdf = PdfBytes("submitted");
  // Base64 of `pdf`: its 256 byte values make both "+" and "/" appear in it.
  const std::string base64 = Base64(pdf);
  // The second case below depends on this: form decoding turns "+" into a blank, so without one in
  // the data it would not test that such blanks are read as "+" again.
  ASSERT_NE(base64.find('+'), std::string::npos);

  struct Case {
    const char* what;
    bool multipart;
    std::string content;
  };
  const Case kCases[] = {
      {"form, Base64 escaped", false, Escape(base64)},
      {"form, Base64 unescaped (its + arrive as blanks)", false, base64},
      {"multipart, raw file", true, pdf},
  };
  std::vector<std::string> ids;
  for (const Case& c : kCases) {
    const std::string url = service.Url("/cloudprint/submit");
    // Only the multipart case sends its description as the title, and the last check of the test
    // relies on that. Its content is the raw file, whereas the two form cases carry Base64.
    const Response reply =
        c.multipart ? client.PostMultipart(url, {{"printerid", "oauth-1"}, {"title", c.what}}, c.content, headers)
                    : client.Post(url, "printerid=oauth-1&title=t&content=" + c.content, headers);
    ASSERT_EQ(Success(reply), 1) << c.what << ": " << reply.body;
    Json body = Parse(reply);
    // `job` points into the tree owned by `body`, so `body` has to stay in scope until both fields
    // have been read.
    const cJSON* job = cJSON_GetObjectItemCaseSensitive(body.get(), "job");
    EXPECT_EQ(Str(job, "status"), "QUEUED") << c.what;
    ids.push_back(Str(job, "id"));
  }
  const std::vector<JobView> queued = Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=oauth-1", headers));
  // Equal sizes also mean that oauth-1 had nothing queued beforehand. This must be an ASSERT,
  // since the loop indexes `queued` by the positions in `ids`.
  ASSERT_EQ(queued.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Fetch has to return jobs in the order they were submitted, as position i is compared with
    // the i-th submit. The download then has to equal the same PDF whichever way it was sent.
    EXPECT_EQ(queued[i].id, ids[i]);
    EXPECT_EQ(client.Get(queued[i].fileUrl, headers).body, pdf) << kCases[i].what;
  }
  EXPECT_EQ(queued[2].title, "multipart, raw file");
}
// ---- The shipped sample ---------------------------------------------------------------------------

TEST(LocalServiceSample, SampleAccountsSignInAndFindTheSampleJobs) {
  Service service;
  // The configuration is chosen before Start. The path is joined from adjacent string literals, so
  // the macro has to expand to a literal.
  service.UseConfig(LOCAL_SERVICE_SAMPLE_DIR "/local-service.conf");
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  // The values the sample and docs/local-service.md give.
  const std::string auth = SignIn(client, service, "demo.user@example.com", "s3cret+pass@word");
  ASSERT_FALSE(auth.empty());
  const Response grant = client.Post(service.Url("/o/oauth2/token"),
                                     GrantForm("placeholder-client-id.apps.example", "placeholder-client-secret",
                                               "sample-refresh-token-0123456789abcdef"));
  const std::string access = Str(Parse(grant).get(), "access_token");
  ASSERT_FALSE(access.empty()) << grant.body;

  struct Case {
    std::vector<std::string> headers;
    const char* printer;
    std::vector<std::string> files;
  };
  // Files are listed in the order their jobs are queued, because the loop matches them by index.
  // The first two cases use the password login and the third the OAuth grant, so both kinds of
  // account are covered.
  const Case kCases[] = {{PasswordHeaders(auth), "office-laser", {"welcome.pdf", "invoice.pdf"}},
                         {PasswordHeaders(auth), "front-desk", {"two-pages.pdf"}},
                         {OAuthHeaders(access), "lab-inkjet", {"welcome.pdf"}}};
  // Two counted calls of the login session: fewer than the sample's rotation interval.
  for (const Case& c : kCases) {
    const std::vector<JobView> jobs =
        Jobs(client.Post(service.Url("/cloudprint/fetch"), std::string("printerid=") + c.printer, c.headers));
    ASSERT_EQ(jobs.size(), c.files.size()) << c.printer;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(client.Get(jobs[i].fileUrl, c.headers).body, ReadFile(LOCAL_SERVICE_SAMPLE_DIR "/" + c.files[i]))
          << c.printer;
    }
  }
}

// The documented way to submit, a form with the document in Base64, takes documents of any size
// up to the limit, not only small ones; a body past the limit is refused before it is sent.
TEST(LocalServiceJobs, FormEncodedSubmitsTakeLargeDocumentsUpToTheLimit) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = OAuthHeaders(AccessToken(client, service));
  // Sizes are those of the PDF before encoding. Base64 turns 6200 bytes into 4 * 2067 = 8268
  // characters, already past 8192 before escaping; 16 MiB becomes about 21.3 MiB.
  const struct {
    const char* what;
    std::size_t bytes;
  } kCases[] = {{"just over 8 KiB of form", 6200}, {"a megabyte", 1 << 20}, {"16 MiB", 16u << 20}};
  for (const auto& c : kCases) {
    std::string pdf = PdfBytes(c.what);
    // Pads behind the PDF header, so the file still starts as a PDF. As 131 is odd, the pattern
    // runs through all 256 byte values before repeating (7, 138, 13, ...), which brings zero bytes
    // and line breaks into the download comparison.
    for (std::size_t i = 0; pdf.size() < c.bytes; ++i) pdf += static_cast<char>((i * 131 + 7) & 0xFF);
    const Response reply = client.Post(service.Url("/cloudprint/submit"),
                                       "printerid=oauth-1&title=large&content=" + Escape(Base64(pdf)), headers);
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    const std::string id = Str(cJSON_GetObjectItemCaseSensitive(Parse(reply).get(), "job"), "id");
    EXPECT_EQ(client.Get(service.Url("/cloudprint/download/" + id), headers).body, pdf) << c.what;
  }
  // 64 MiB plus 65 KiB. "A" is a Base64 character that needs no escaping, so the body is exactly
  // this long plus the short fields before it, and size is the reason for the refusal.
  const std::string tooLarge(64u * 1024 * 1024 + 65 * 1024, 'A');
  const Response refused =
      client.Post(service.Url("/cloudprint/submit"), "printerid=oauth-1&title=t&content=" + tooLarge, headers);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(Success(refused), 0);
}

// Titles are kept to 1024 characters (not bytes: a title in another script is no shorter), at
// the cloud print submit and the console's alike.
TEST(LocalServiceJobs, TitlesAreKeptToTheirLimit) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = OAuthHeaders(AccessToken(client, service));
  // Only the first 64 characters of the token file go into the header, so anything that follows
  // them, such as a line break, stays out of it.
  const std::vector<std::string> cookie{"Cookie: cloudprint_console=" +
                                        ReadFile(service.State() + "/console-token").substr(0, 64)};
  std::string accented;
  // One letter of two bytes in UTF-8. 1024 of them make 2048 bytes, so a limit counted in bytes
  // would wrongly refuse the accepted case.
  for (int i = 0; i < 1024; ++i) accented += "\xC3\xA9";
  const struct {
    const char* what;
    std::string title;
    long status;
  } kCases[] = {
      {"1024 letters", std::string(1024, 't'), 200}, {"1025 letters", std::string(1025, 't'), 400},
      {"1024 two-byte letters", accented, 200},      {"1025 two-byte letters", accented + "\xC3\xA9", 400},
      {"10 MB", std::string(10u << 20, 't'), 400},
  };
  const std::string pdf = PdfBytes("titled");
  for (const auto& c : kCases) {
    // Multipart carries the title without form escaping. The 10 MB title expects 400 with the
    // message about 1024 characters, so it has to get as far as the title check instead of being
    // refused for the size of the body.
    const Response submitted = client.PostMultipart(service.Url("/cloudprint/submit"),
                                                    {{"printerid", "oauth-1"}, {"title", c.title}}, pdf, headers);
    EXPECT_EQ(submitted.status, c.status) << c.what;
    if (c.status == 200) {
      // An accepted title has to come back whole, which rules out silently cutting it to the
      // limit.
      EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(Parse(submitted).get(), "job"), "title"), c.title) << c.what;
    } else {
      EXPECT_NE(Str(Parse(submitted).get(), "message").find("longer than 1024 characters"), std::string::npos)
          << c.what;
    }
    const Response console = client.PostMultipart(service.Url("/console/api/jobs"),
                                                  {{"printerid", "oauth-1"}, {"title", c.title}}, pdf, cookie);
    EXPECT_EQ(console.status, c.status) << "console: " << c.what;
  }
  // What the console polls carries the accepted titles only.
  const Response state = client.Get(service.Url("/console/api/state"), cookie);
  // The accepted titles, each submitted twice, come to 2 * (1024 + 2048) = 6144 bytes of UTF-8,
  // which leaves ample room below 32 KiB. A single copy of the 10 MB title would exceed it.
  EXPECT_LT(state.body.size(), 32u * 1024) << "the console's poll carries a refused title";
}

}  // namespace
