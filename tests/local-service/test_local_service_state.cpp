// The local service's state across restarts: what it keeps, what it refuses to open, and what a
// kill at any moment leaves.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "support/local_service_fixture.h"
#include "support/state_database.h"
#include "tools/local-service/state/sqlite_handles.h"
#include "util/libc_handles.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- State across restarts ---------------------------------------------------------------------

std::string StatusOf(const std::vector<JobView>& jobs, const std::string& title, std::string* message = nullptr) {
  // Jobs are looked up by title because their ids are given out by the service. The first match
  // wins, and the message is written only when there is one.
  for (const JobView& job : jobs) {
    if (job.title != title) continue;
    if (message != nullptr) *message = job.message;
    return job.status;
  }
  // An empty status means that no job has the title, so a lost job fails a comparison with a real
  // status.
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
    // The plus sign in the form stands for a blank; after the restart the message is expected as
    // "Paper jam".
    ASSERT_EQ(Success(client.Post(service.Url("/cloudprint/control"),
                                  "jobid=" + first[0].id + "&status=ERROR&message=Paper+jam", headers)),
              1);
    ASSERT_EQ(Success(client.PostMultipart(service.Url("/cloudprint/submit"),
                                           {{"printerid", "alice-2"}, {"title", "Kept"}}, kept, headers)),
              1);
  }
  // The exit status has to be 0, so this test covers an orderly stop; the kill is tested further
  // down.
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(cptest::FileMode(service.State() + "/state.db"), 0600) << "it holds the passwords";

  // The configuration gains an account and a printer; its [job]s were queued at the first start.
  ServiceConfig grown = TestConfig(Knobs{});
  grown.accounts.push_back({"carol@example.com", "carol-pw", ""});
  grown.printers.push_back({"carol-1", "", "carol@example.com"});
  // Written while the service is down. Carol's sign-in and her printer below show that the next
  // start reads the file again and adds to a state that already exists.
  WriteFile(service.Dir("service.conf"), grown.Text());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  // One job comes from the configuration and one from the submit. Were the configured job queued
  // again at this start, there would be three.
  ASSERT_EQ(jobs.size(), 2u) << "no job lost, none queued twice";
  std::string message;
  EXPECT_EQ(StatusOf(jobs, "First", &message), "ERROR");
  EXPECT_EQ(message, "Paper jam");
  EXPECT_EQ(StatusOf(jobs, "Kept"), "QUEUED");
  for (const JobView& job : jobs) {
    if (job.title == "Kept") {
      // The document is fetched through the link given out after the restart and compared byte for
      // byte with what was submitted.
      EXPECT_EQ(client.Get(job.fileUrl, headers).body, kept);
    }
  }
  const auto carol = PasswordHeaders(SignIn(client, service, "carol@example.com", "carol-pw"));
  // The printer is looked for in the raw JSON text, so this also depends on the reply being
  // written without blanks around the colon.
  EXPECT_NE(client.Post(service.Url("/cloudprint/search"), "", carol).body.find("\"id\":\"carol-1\""),
            std::string::npos);
}

// Makes a database file of another program, or damages a copy of a real one.
std::string ForeignDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns a string.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Closed before the file is read, so that the bytes returned are those of a finished database.
  sqlite3_close(db);
  return ReadFile(path);
}

TEST(LocalServiceState, RefusesADatabaseThatIsNotItsOwnAndLeavesItAsItIs) {
  std::string real;
  {
    Service first;
    ASSERT_TRUE(first.Start()) << first.Stderr();
    ASSERT_EQ(first.Stop(), 0);
    // Read after the stop, when the service no longer writes to the file.
    real = ReadFile(first.State() + "/state.db");
  }
  // Makes sure that there are at least two pages of 4096 bytes behind the first; with fewer, the
  // damage below would hardly touch anything.
  ASSERT_GE(real.size(), 4096u * 3);
  // The first page stays whole, so the file still begins as an SQLite database and as one of this
  // service. That is what leads to the "damaged" message and not to the one for a foreign file.
  std::string damaged = real;
  // Every page after the header page is overwritten: the tables' pages no longer hold b-trees.
  for (std::size_t i = 4096; i < damaged.size(); ++i) damaged[i] = static_cast<char>(0xA5 ^ (i & 0xFF));
  cptest::TempDir scratch;
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  // The empty file needs a row of its own because SQLite opens a file of zero bytes as a valid,
  // empty database; the service has to notice it by itself.
  const Case kCases[] = {
      {"not SQLite", "these are someone's notes, not a database\n" + std::string(2000, 'x'),
       "not a state database of this service (file is not a database)"},
      {"empty file", "", "not a state database of this service (another application's or an empty file)"},
      {"another program's database", ForeignDatabase(scratch.File("foreign.db")), "another application's"},
      {"damaged", damaged, "state database is damaged"},
  };
  for (const Case& c : kCases) {
    Service service;
    // The folder is made here because this service has not run yet, and the file has to be in
    // place before its first start.
    ASSERT_EQ(mkdir(service.State().c_str(), 0700), 0);
    const std::string path = service.State() + "/state.db";
    WriteFile(path, c.bytes);
    EXPECT_FALSE(service.Start()) << c.what;
    EXPECT_EQ(service.exitStatus, 1) << c.what;
    // The path is expected in front of the reason, so that whoever reads the error knows which
    // file was refused.
    EXPECT_NE(service.Stderr().find(path + ": "), std::string::npos) << c.what << ": " << service.Stderr();
    EXPECT_NE(service.Stderr().find(c.says), std::string::npos) << c.what << ": " << service.Stderr();
    EXPECT_NE(service.Stderr().find("it was left as it is"), std::string::npos) << c.what;
    // Compared byte for byte after the refusal. For the empty file this would also show a start
    // that took it for a new database and wrote its tables into it.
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
    // Only the submitting thread touches this map while it runs, and the test reads it after the
    // join, so it needs no lock. What both threads use at the same time is atomic.
    std::map<std::string, std::string> confirmed;  // job id -> document
    std::atomic<bool> going{true};
    std::atomic<int> submitted{0};
    std::thread submitter([&] {
      Client client(service.CaFile());
      const auto headers = OAuthHeaders(AccessToken(client, service));
      for (int n = 0; going; ++n) {
        std::string pdf = PdfBytes("job " + std::to_string(n));
        // Each document differs in length and, for 26 jobs in a row, in its filling letter, so
        // documents swapped between jobs would be noticed. Some 200 kB each also give the kill
        // time to fall inside a write.
        pdf.append(200000 + n, static_cast<char>('a' + n % 26));
        const Response reply =
            client.PostMultipart(service.Url("/cloudprint/submit"),
                                 {{"printerid", "oauth-1"}, {"title", "n" + std::to_string(n)}}, pdf, headers);
        // The kill cuts the connection and ends the loop here. A job whose reply did not arrive is
        // not entered as confirmed, though the service may have stored it.
        if (reply.code != CURLE_OK) break;
        Json body = Parse(reply);
        confirmed[Str(cJSON_GetObjectItemCaseSensitive(body.get(), "job"), "id")] = pdf;
        // Counted after the job is in the map, so that the waiting thread sees a number of
        // finished submits and not of started ones.
        ++submitted;
      }
    });
    while (submitted < 3 + round * 2) std::this_thread::sleep_for(milliseconds(5));
    // Rounds 0, 1 and 2 wait for 3, 5 and 7 submits and then for 0, 7 and 14 ms more, which moves
    // the kill to different points of the submit under way.
    std::this_thread::sleep_for(milliseconds(7 * round));
    // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    EXPECT_EQ(service.Stop(SIGKILL), 128 + SIGKILL);
    going = false;
    // The map may be read from here on; before the join the thread could still be adding to it.
    submitter.join();

    sqlite3* raw = nullptr;
    // Opened for writing, as the service's next start opens it: a kill mid-transaction leaves a hot
    // journal, which only a writer may roll back (a read-only open answers SQLITE_READONLY).
    ASSERT_EQ(sqlite3_open_v2((service.State() + "/state.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    // Takes over the handle at once, so that a failing assertion below does not leave the
    // connection open.
    cloudprint::Owned<sqlite3> db(raw);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    // A sound database answers with the single row "ok". The text belongs to the statement, so it
    // is compared before the statement is finalized.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM jobs", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // Counted before the next start, over the jobs of every account, and compared with the files
    // in the folder at the end of the round.
    const std::size_t jobsStored = static_cast<std::size_t>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    // Closed before the service starts, so that the test's own connection cannot hold a lock on
    // the database.
    db.reset();

    ASSERT_TRUE(service.Start()) << service.Stderr();
    Client client(service.CaFile());
    const auto headers = OAuthHeaders(AccessToken(client, service));
    const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
    std::size_t found = 0;
    for (const JobView& job : jobs) {
      const Response document = client.Get(job.fileUrl, headers);
      EXPECT_EQ(document.status, 200) << job.title;
      EXPECT_EQ(document.body.compare(0, 5, "%PDF-"), 0) << job.title;
      // A job that is not in the map is no error: the kill may have come after it was stored and
      // before its reply. Its document was still checked above; a confirmed one must match to the
      // last byte.
      if (confirmed.count(job.id) != 0) {
        EXPECT_EQ(document.body, confirmed[job.id]) << job.title;
        ++found;
      }
    }
    // Each confirmed job was counted once when it was met, so a smaller number means that at least
    // one is gone.
    EXPECT_EQ(found, confirmed.size()) << "a confirmed job was lost";
    std::size_t files = 0;
    // If the folder cannot be opened the count stays 0 and the comparison fails. Names with a
    // leading dot are left out, which also skips "." and "..".
    cloudprint::Owned<DIR> dir(opendir((service.State() + "/jobs").c_str()));
    while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) files += entry->d_name[0] != '.';
    // Compared with the whole table and not with the list above, because the folder holds the
    // documents of other accounts too.
    EXPECT_EQ(files, jobsStored) << "one document per job, no stray one";
  }
}

std::string Base64Of(const std::string& bytes) {
  // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a zero byte. For 4
  // bytes that is 4 * ((4 + 2) / 3) + 1 = 9; the call returns 8, and the resize drops the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       static_cast<int>(bytes.size()))));
  return text;
}

// ---- A state folder it does not fully own, an older one, a full one ----------------------------

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as an empty folder.
  cloudprint::Owned<DIR> folder(opendir(dir.c_str()));
  while (const dirent* entry = folder ? readdir(folder.get()) : nullptr) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  // readdir promises no order; sorted, two listings can be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// The start-up sweep removes a document only when it is provably its own stray: named as its
// documents are, in a state it had before. Anything else in its folders is someone's file.
TEST(LocalServiceState, StartUpSweepRemovesOnlyItsOwnStrayDocuments) {
  const std::string kStray = "0123456789abcdef.pdf";
  // In the second row only the exact name and its ".tmp" go. The same digits in capitals, a
  // further ending and an ordinary name stay. In the first row even the matching names stay,
  // because there was no state before this start.
  const struct {
    const char* what;
    bool stateExisted;
    std::vector<std::string> planted;
    std::vector<std::string> removed;
  } kCases[] = {
      {"a jobs folder of someone else's, in a new state", false, {"notes.txt", kStray, kStray + ".tmp"}, {}},
      {"its own state",
       true,
       {"notes.txt", "report.pdf", kStray, kStray + ".tmp", "0123456789ABCDEF.pdf", "0123456789abcdef.pdf.bak"},
       {kStray, kStray + ".tmp"}},
  };
  for (const auto& c : kCases) {
    Service service;
    const std::string jobs = service.State() + "/jobs";
    // Running the service once gives it a state of its own. The other branch makes the folders but
    // no database, so the start that follows finds a jobs folder in what is a new state.
    if (c.stateExisted) {
      ASSERT_TRUE(service.Start()) << service.Stderr();
      ASSERT_EQ(service.Stop(), 0);
    } else {
      ASSERT_EQ(mkdir(service.State().c_str(), 0700), 0);
      ASSERT_EQ(mkdir(jobs.c_str(), 0700), 0);
    }
    // Lists the documents that belong to real jobs, empty in the first row. They are looked for
    // again at the end, so a sweep that takes too much is noticed.
    const std::vector<std::string> before = FilesIn(jobs);
    // Each file holds its own name, so a file that was replaced and not just kept would show.
    for (const std::string& name : c.planted) WriteFile(jobs + "/" + name, "planted " + name);
    ASSERT_TRUE(service.Start()) << c.what << ": " << service.Stderr();
    for (const std::string& name : c.planted) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
      EXPECT_EQ(FileExists(jobs + "/" + name), !gone) << c.what << ": " << name;
      if (!gone) {
        EXPECT_EQ(ReadFile(jobs + "/" + name), "planted " + name) << c.what;
      }
    }
    for (const std::string& name : before) EXPECT_TRUE(FileExists(jobs + "/" + name)) << c.what << ": " << name;
  }
}

// Another program's database in the middle of a transaction (its journal is hot): an open for
// writing would roll that back. The start refuses it without changing a byte of either file.
TEST(LocalServiceState, AForeignDatabaseWithAnUnfinishedTransactionIsLeftAsItIs) {
  cptest::TempDir scratch;
  const std::string foreign = scratch.File("foreign.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &raw), SQLITE_OK);
  cloudprint::Owned<sqlite3> db(raw);
  // The cache of two pages cannot hold 2000 rows of 500 characters, about 1 MB, so SQLite has to
  // write changed pages into the file before any commit. That is what makes the journal necessary
  // for getting the old content back. The transaction is left open on purpose.
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 2;"
                         "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('kept');"
                         "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                         "  INSERT INTO notes SELECT printf('%.500c', 'x') FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Taken while the transaction is open: its pages are in the file, the old ones in the journal.
  const std::string bytes = ReadFile(foreign), journal = ReadFile(foreign + "-journal");
  // Closing rolls the transaction back and removes the journal, so the two copies had to be taken
  // before this.
  db.reset();
  // An empty journal would mean that nothing was written early, and the test would prove nothing.
  ASSERT_FALSE(journal.empty());

  Service service;
  ASSERT_EQ(mkdir(service.State().c_str(), 0700), 0);
  const std::string path = service.State() + "/state.db";
  WriteFile(path, bytes);
  // SQLite finds a journal by this name beside the database. No process holds a lock on the copy,
  // so an ordinary open for writing would take the journal for one left by a crash and play it
  // back.
  WriteFile(path + "-journal", journal);
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(service.exitStatus, 1);
  EXPECT_NE(service.Stderr().find(path + ": not a state database of this service (another application's"),
            std::string::npos)
      << service.Stderr();
  EXPECT_NE(service.Stderr().find("it was left as it is"), std::string::npos);
  // Compared inside EXPECT_TRUE, so that a failure prints the short message and not about a
  // megabyte of binary data.
  EXPECT_TRUE(ReadFile(path) == bytes) << "the database was changed";
  EXPECT_TRUE(ReadFile(path + "-journal") == journal) << "its journal was changed";
}

// A state database of the schema before this one (version 1, whose titles had no limit) opens
// after its migration, with its jobs; one of a newer schema is refused and not touched.
TEST(LocalServiceState, AnOlderStateDatabaseOpensAfterItsMigrationAndANewerOneIsRefused) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(service.Stop(), 0);
  const std::string path = service.State() + "/state.db";
  const std::int64_t current = UserVersion(path);
  // Version 1 is written into the file below, which makes it an older one only if the current
  // schema is at least 2.
  ASSERT_GE(current, 2);
  std::string longTitle;
  // Each round adds one character of two bytes: 3000 characters, 6000 bytes, well over the limit
  // of 1024 characters.
  for (int i = 0; i < 3000; ++i) longTitle += "\xC3\xA9";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    cloudprint::Owned<sqlite3> db(raw);
    // Turns the current database into one of version 1: a title longer than is allowed now, one
    // table fewer, and the old number. The next start has to make up for all three.
    const std::string sql = "UPDATE jobs SET title = '" + longTitle +
                            "' WHERE title = 'First'; DROP TABLE requests; "
                            "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_TRUE(service.Start()) << service.Stderr();
  {
    Client client(service.CaFile());
    const auto headers = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
    const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
    ASSERT_EQ(jobs.size(), 1u);
    // 1024 characters of two bytes are 2048 bytes. A cut that counted bytes would leave 512
    // characters and fail here.
    EXPECT_EQ(jobs[0].title, longTitle.substr(0, 2 * 1024)) << "cut to 1024 characters";
    EXPECT_EQ(client.Get(jobs[0].fileUrl, headers).body, PdfBytes("first"));
  }
  ASSERT_EQ(service.Stop(), 0);
  // The number is back at the current schema, so the migration was recorded and a later start need
  // not repeat it.
  EXPECT_EQ(UserVersion(path), current);

  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    cloudprint::Owned<sqlite3> db(raw);
    // One above the current number is the closest a newer schema can be, so a check that is off by
    // one would let it in.
    const std::string sql = "PRAGMA user_version = " + std::to_string(current + 1);
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Taken after the number was raised and the connection closed, so any difference later is the
  // service's doing.
  const std::string newer = ReadFile(path);
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(service.exitStatus, 1);
  EXPECT_NE(service.Stderr().find("state database of schema " + std::to_string(current + 1)), std::string::npos)
      << service.Stderr();
  EXPECT_TRUE(ReadFile(path) == newer) << "the newer database was changed";
}

// A small file system of its own for a state folder, mounted by the test (which needs root for
// it) and taken away again whatever happens.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const char* size) : dir_(dir) {
    // Checked first so that a run without root gets this reason and can be skipped, and no folder
    // is made for nothing.
    if (geteuid() != 0) {
      why_ = "mounting a small tmpfs for the state folder needs root";
      return;
    }
    // The result is not looked at: a folder that already exists is fine, and one that could not be
    // made lets the mount below fail with its reason.
    mkdir(dir.c_str(), 0700);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    // Set last, after the mount has worked, so that the destructor takes away only what this
    // object mounted.
    mounted_ = true;
  }
  ~SmallFileSystem() {
    // Detached lazily, which works even while files in it are open. In the test below the disk is
    // declared after the service and so goes first, and after a failed assertion the service may
    // still be running.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Takes all the room that is left, in a file of the test's.
  void Fill() const {
    // Opened for appending, so a second call lengthens the same file and takes the room that has
    // come free since the first.
    const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    // Whole blocks first, to be quick; the loop after it goes on byte by byte for a remainder too
    // small for a block.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// A full state folder: a submit is answered 507 with a message saying so and leaves nothing
// behind; cancelling and deleting still work, also after a restart on the full disk.
TEST(LocalServiceState, AFullDiskRefusesSubmitsWith507AndStillCancelsAndDeletes) {
  Service service;
  // Mounted on the state folder before the first start, so that what the service writes there
  // lands in these 4 MB.
  const SmallFileSystem disk(service.State(), "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // Read after the start, from the token file in the state folder; only its first 64 characters go
  // into the cookie. The same cookie is used again after the restart below, so the token has to
  // outlive it.
  const std::vector<std::string> cookie{"Cookie: cloudprint_console=" +
                                        ReadFile(service.State() + "/console-token").substr(0, 64)};
  Client client(service.CaFile());
  const auto headers = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  // Alice's job from the configuration, and one more to delete.
  ASSERT_EQ(Success(client.PostMultipart(service.Url("/cloudprint/submit"),
                                         {{"printerid", "alice-1"}, {"title", "Second"}}, PdfBytes("second"), headers)),
            1);
  const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  ASSERT_EQ(jobs.size(), 2u);
  // Filled only now, because the sign-in and the second job above need room.
  disk.Fill();

  const std::vector<std::string> documents = FilesIn(service.State() + "/jobs");
  std::string pdf = PdfBytes("does not fit");
  // With over 300000 bytes the document cannot fit into whatever small room the service may still
  // find.
  pdf.append(300000, 'x');
  // The three ways a job gets in: a multipart upload, a form with the document in Base64, and the
  // console with its cookie. Each has to notice the full disk and undo its own work.
  const struct {
    const char* what;
    std::string url;
    bool multipart;
    std::vector<std::string> headers;
  } kSubmits[] = {
      {"multipart submit", service.Url("/cloudprint/submit"), true, headers},
      {"form submit", service.Url("/cloudprint/submit"), false, headers},
      {"console submit", service.Url("/console/api/jobs"), true, cookie},
  };
  long submitted = 0;
  for (const auto& c : kSubmits) {
    // The Base64 text is escaped for the form, since a "+" in it would otherwise be read as a
    // blank.
    const Response reply =
        c.multipart ? client.PostMultipart(c.url, {{"printerid", "alice-1"}, {"title", "Full"}}, pdf, c.headers)
                    : client.Post(c.url, "printerid=alice-1&title=Full&content=" + Escape(Base64Of(pdf)), c.headers);
    submitted = reply.status;
    EXPECT_EQ(reply.status, 507) << c.what << ": " << reply.body;
    EXPECT_EQ(Str(Parse(reply).get(), "message"), "The service's storage is full: the job was not stored") << c.what;
    // The listing must equal the one from before the submits, so neither a document nor a
    // half-written temporary file may remain.
    EXPECT_EQ(FilesIn(service.State() + "/jobs"), documents) << c.what << ": something was left behind";
  }
  // The folder was checked above; this shows that no job without a document was entered in the
  // database either.
  EXPECT_EQ(Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers)).size(), 2u);

  // The first job in the list is cancelled and the second deleted. The checks after the restart
  // count on the first being the one from the configuration, titled "First".
  const Response cancelled = client.Post(service.Url("/console/api/jobs/" + jobs[0].id + "/cancel"), "", cookie);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  const Response deleted = client.Delete(service.Url("/console/api/jobs/" + jobs[1].id), cookie);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // Deleting has to remove the document too, since that is what gives room back on a full disk.
  EXPECT_FALSE(FileExists(service.State() + "/jobs/" + jobs[1].id + ".pdf"));
  std::printf("on the full disk: submit %ld, cancel %ld, delete %ld\n", submitted, cancelled.status, deleted.status);

  // Restarted on the still full disk, it starts, keeps what was done, and deletes still.
  ASSERT_EQ(service.Stop(), 0);
  // Deleting the second job and stopping the service may have freed some room, so the disk is
  // filled again before the start.
  disk.Fill();
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client after(service.CaFile());
  const auto again = PasswordHeaders(SignIn(after, service, "alice@example.com", kAlicePassword));
  std::string message;
  const std::vector<JobView> left = Jobs(after.Post(service.Url("/cloudprint/jobs"), "", again));
  ASSERT_EQ(left.size(), 1u);
  // A cancelled job is kept with the status ERROR, and its message says that it was cancelled.
  // Both were written while the disk was full.
  EXPECT_EQ(StatusOf(left, "First", &message), "ERROR");
  EXPECT_EQ(message, "Cancelled from the console");
  EXPECT_EQ(after.Delete(service.Url("/console/api/jobs/" + jobs[0].id), cookie).status, 200);
  // The job from the configuration is gone for good as well: with the list empty, it has not been
  // queued anew.
  EXPECT_EQ(Jobs(after.Post(service.Url("/cloudprint/jobs"), "", again)).size(), 0u);
  // Stopped while the disk is still mounted, so the service can finish its writes before its state
  // folder is taken away.
  ASSERT_EQ(service.Stop(), 0);
}

}  // namespace
