// The local service's state across restarts: what it keeps, what it refuses to open, and what a
// kill at any moment leaves.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/local_service_fixture.h"
#include "tools/local-service/sqlite_handles.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- State across restarts ---------------------------------------------------------------------

std::string StatusOf(const std::vector<JobView>& jobs, const std::string& title, std::string* message = nullptr) {
  // The first job with the title wins. When none matches, the result is empty and message keeps
  // its old value, so a lost job fails the comparison with an expected status.
  for (const JobView& job : jobs) {
    if (job.title != title) continue;
    if (message != nullptr) *message = job.message;
    return job.status;
  }
  return "";
}

TEST(LocalServiceState, RestartKeepsJobsStatusesAndDocumentsAndTakesInNewAccountsAndPrinters) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string kept = PdfBytes("kept across the restart");
  {
    Client client(service.CaFile());
    const auto headers = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
    const std::vector<JobView> first = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
    ASSERT_EQ(first.size(), 1u);
    // In a form body "+" stands for a space, so the message stored is "Paper jam", which is the
    // text expected after the restart.
    ASSERT_EQ(Success(client.Post(service.Url("/cloudprint/control"),
                                  "jobid=" + first[0].id + "&status=ERROR&message=Paper+jam", headers)),
              1);
    ASSERT_EQ(Success(client.PostMultipart(service.Url("/cloudprint/submit"),
                                           {{"printerid", "alice-2"}, {"title", "Kept"}}, kept, headers)),
              1);
  }
  // The same Service object is started again below, so the second run works on the state folder
  // that this one leaves.
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(cptest::FileMode(service.State() + "/state.db"), 0600) << "it holds the passwords";

  // The configuration gains an account and a printer; its [job]s were queued at the first start.
  WriteFile(service.Dir("service.conf"), ConfigText(Knobs{}) +
                                             "[account carol@example.com]\npassword = carol-pw\n"
                                             "[printer carol-1]\nowner = carol@example.com\n");
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  // The two are "First", from the configuration, and "Kept", submitted above. Queuing the
  // configured job again at the second start would make three.
  ASSERT_EQ(jobs.size(), 2u) << "no job lost, none queued twice";
  std::string message;
  EXPECT_EQ(StatusOf(jobs, "First", &message), "ERROR");
  EXPECT_EQ(message, "Paper jam");
  EXPECT_EQ(StatusOf(jobs, "Kept"), "QUEUED");
  for (const JobView& job : jobs) {
    if (job.title == "Kept") {
      EXPECT_EQ(client.Get(job.fileUrl, headers).body, kept);
    }
  }
  const auto carol = PasswordHeaders(SignIn(client, service, "carol@example.com", "carol-pw"));
  EXPECT_NE(client.Post(service.Url("/cloudprint/search"), "", carol).body.find("\"id\":\"carol-1\""),
            std::string::npos);
}

// Makes a database file of another program, or damages a copy of a real one.
std::string ForeignDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  // EXPECT is used here because a fatal ASSERT returns without a value, which a function returning
  // a string does not allow.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  return ReadFile(path);
}

TEST(LocalServiceState, RefusesADatabaseThatIsNotItsOwnAndLeavesItAsItIs) {
  std::string real;
  {
    Service first;
    ASSERT_TRUE(first.Start()) << first.Stderr();
    ASSERT_EQ(first.Stop(), 0);
    real = ReadFile(first.State() + "/state.db");
  }
  // The damage below starts at byte 4096, so the file needs several pages for there to be tables
  // to overwrite.
  ASSERT_GE(real.size(), 4096u * 3);
  std::string damaged = real;
  // Every page after the header page is overwritten: the tables' pages no longer hold b-trees.
  for (std::size_t i = 4096; i < damaged.size(); ++i) damaged[i] = static_cast<char>(0xA5 ^ (i & 0xFF));
  cptest::TempDir scratch;
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  // Each case gets past the check that stops the one before. SQLite itself rejects the text, but
  // opens an empty file as a new database and the foreign one as a valid database, so those two
  // need a check of the service's own.
  const Case kCases[] = {
      {"not SQLite", "these are someone's notes, not a database\n" + std::string(2000, 'x'),
       "not a state database of this service (file is not a database)"},
      {"empty file", "", "not a state database of this service (another application's or an empty file)"},
      {"another program's database", ForeignDatabase(scratch.File("foreign.db")), "another application's"},
      {"damaged", damaged, "state database is damaged"},
  };
  for (const Case& c : kCases) {
    Service service;
    // The folder is made before the first start so that the file is already in place when the
    // service looks for its database.
    ASSERT_EQ(mkdir(service.State().c_str(), 0700), 0);
    const std::string path = service.State() + "/state.db";
    WriteFile(path, c.bytes);
    EXPECT_FALSE(service.Start()) << c.what;
    EXPECT_EQ(service.exitStatus, 1) << c.what;
    EXPECT_NE(service.Stderr().find(path + ": "), std::string::npos) << c.what << ": " << service.Stderr();
    EXPECT_NE(service.Stderr().find(c.says), std::string::npos) << c.what << ": " << service.Stderr();
    EXPECT_NE(service.Stderr().find("it was left as it is"), std::string::npos) << c.what;
    // Comparing all bytes also shows, for the empty file, that no database was created in it.
    EXPECT_EQ(ReadFile(path), c.bytes) << c.what << ": the file was changed";
  }
}

// Killed while clients submit: whatever the moment, the database opens and passes its integrity
// check, every job the service confirmed is there with its document, and no document is left
// without its job.
TEST(LocalServiceState, AServiceKilledMidSubmitLeavesADatabaseThatOpens) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    // Only the submitter thread touches this map until it is joined, and the main thread reads it
    // afterwards, so it needs no lock.
    std::map<std::string, std::string> confirmed;  // job id -> document
    std::atomic<bool> going{true};
    std::atomic<int> submitted{0};
    std::thread submitter([&] {
      Client client(service.CaFile());
      const auto headers = OAuthHeaders(AccessToken(client, service));
      for (int n = 0; going; ++n) {
        std::string pdf = PdfBytes("job " + std::to_string(n));
        // The added 200000 bytes and more make each upload long enough for a kill to land inside
        // it. Length and fill letter vary with n, so a document stored under the wrong job would
        // not compare equal.
        pdf.append(200000 + n, static_cast<char>('a' + n % 26));
        const Reply reply =
            client.PostMultipart(service.Url("/cloudprint/submit"),
                                 {{"printerid", "oauth-1"}, {"title", "n" + std::to_string(n)}}, pdf, headers);
        // A request cut off by the kill goes unrecorded: its job may or may not have been stored,
        // and either outcome is accepted.
        if (reply.code != CURLE_OK) break;
        Json body = Parse(reply);
        confirmed[Str(cJSON_GetObjectItemCaseSensitive(body.get(), "job"), "id")] = pdf;
        ++submitted;
      }
    });
    while (submitted < 3 + round * 2) std::this_thread::sleep_for(milliseconds(5));
    // Rounds 0, 1 and 2 wait for 3, 5 and 7 confirmed jobs and then 0, 7 and 14 ms more, so the
    // kill falls at different points of a submit.
    std::this_thread::sleep_for(milliseconds(7 * round));
    // EXPECT rather than ASSERT: returning before the join would destroy a running std::thread,
    // which ends the whole test program.
    EXPECT_EQ(service.Stop(SIGKILL), 128 + SIGKILL);
    going = false;
    // The join comes before the restart, so no late submit can reach the new process and add a job
    // after the rows are counted.
    submitter.join();

    sqlite3* raw = nullptr;
    // Opened for writing, as the service's next start opens it: a kill mid-transaction leaves a hot
    // journal, which only a writer may roll back (a read-only open answers SQLITE_READONLY).
    ASSERT_EQ(sqlite3_open_v2((service.State() + "/state.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    cloudprint::Owned<sqlite3> db(raw);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    // Statements are finalized before the handle is closed, since sqlite3_close refuses to close a
    // connection that still has any.
    sqlite3_finalize(check);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM jobs", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    const std::size_t jobsStored = static_cast<std::size_t>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    // Closed before the restart, so that this connection cannot hold a lock while the service
    // opens the same file.
    db.reset();

    ASSERT_TRUE(service.Start()) << service.Stderr();
    Client client(service.CaFile());
    const auto headers = OAuthHeaders(AccessToken(client, service));
    const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
    std::size_t found = 0;
    for (const JobView& job : jobs) {
      const Reply document = client.Get(job.fileUrl, headers);
      EXPECT_EQ(document.status, 200) << job.title;
      EXPECT_EQ(document.body.compare(0, 5, "%PDF-"), 0) << job.title;
      // Looked up with count first, because operator[] would insert an empty entry for an
      // unconfirmed job and raise the size that found is compared with. Such a job may be listed,
      // but must still serve a PDF.
      if (confirmed.count(job.id) != 0) {
        EXPECT_EQ(document.body, confirmed[job.id]) << job.title;
        ++found;
      }
    }
    EXPECT_EQ(found, confirmed.size()) << "a confirmed job was lost";
    std::size_t files = 0;
    cloudprint::Owned<DIR> dir(opendir((service.State() + "/jobs").c_str()));
    while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) files += entry->d_name[0] != '.';
    // The rows were counted before the restart and the files after it, so a document left by an
    // interrupted submit must be gone once the service is up again. If the folder cannot be
    // opened, files stays 0 and the comparison fails.
    EXPECT_EQ(files, jobsStored) << "one document per job, no stray one";
  }
}

}  // namespace
