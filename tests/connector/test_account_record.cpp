// The example connector's account record: a refresh token the endpoint rotated is stored in the
// stand-in's account file, replaced whole with its mode kept, before anything reads it again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "account_record.h"
#include "device_platform.h"
#include "support/client_fixture.h"
#include "support/run_process.h"

using namespace client_test;
using cptest::Reply;

namespace {

// Identifies the file behind a name, so a test can tell a replaced file from an untouched one even
// when the bytes are equal. lstat does not follow a symbolic link, and a missing file gives 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A set, because directory_iterator promises no order; comparing it whole also shows up a
// temporary file left behind.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// What the stand-in printer service reads from the file: the record the library will get.
std::string RefreshTokenTheServiceReads(const std::string& path) {
  // AccountFile() looks at the environment on each call, so the next ORVAPrinterGoogleInfoGet
  // reads this path. The variable stays set after the helper returns.
  setenv("DEVICE_PLATFORM_ACCOUNT_FILE", path.c_str(), 1);
  GoogleAccountInfo info{};
  if (ORVAPrinterGoogleInfoGet(&info) != 0) return "(no account)";
  return info.szRefreshToken;
}

TEST(AccountRecordTest, StoredTokenReplacesTheFileWholeAndKeepsEveryOtherLine) {
  struct Case {
    const char* label;
    std::string before;
    int mode;
    std::string token;
    std::string after;
  };
  // Each row has an email line outside any section, since ORVAPrinterGoogleInfoGet refuses a
  // record without one and the read-back at the end of the loop would give "(no account)".
  const Case cases[] = {
      {"the account's line, a section's own left alone",
       "# the device's account\nemail = a@example.com\npassword = \nrefresh_token = rt-old\n[other]\n"
       "refresh_token = not-the-account's\n",
       0640, "1//rt-new+%&=x",
       "# the device's account\nemail = a@example.com\npassword = \nrefresh_token = 1//rt-new+%&=x\n[other]\n"
       "refresh_token = not-the-account's\n"},
      {"every line of the key (the reader takes the last)",
       "refresh_token = rt-a\nemail = a@example.com\n  refresh_token=rt-b  \n", 0600, "rt-new",
       "refresh_token = rt-new\nemail = a@example.com\nrefresh_token = rt-new\n"},
      {"none yet: added before the first section", "email = a@example.com\npassword =\n[s]\nk = v\n", 0600, "rt-new",
       "email = a@example.com\npassword =\nrefresh_token = rt-new\n[s]\nk = v\n"},
      {"none yet, no newline at the end", "email = a@example.com", 0400, "rt-new",
       "email = a@example.com\nrefresh_token = rt-new\n"},
      {"a comment is not the key", ";refresh_token = rt-old\nemail = a@example.com\n", 0600, "rt-new",
       ";refresh_token = rt-old\nemail = a@example.com\nrefresh_token = rt-new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cptest::TempDir dir;
    const std::string path = dir.File("account.conf");
    cptest::WriteFile(path, c.before);
    // The modes differ between rows so that a fixed mode on the new file would fail. The 0400 row
    // can still be replaced, because a rename needs write permission on the directory and not on
    // the file.
    ASSERT_EQ(0, chmod(path.c_str(), static_cast<mode_t>(c.mode)));
    // A second name keeps the old file: if it changes too, the file was written in place.
    ASSERT_EQ(0, link(path.c_str(), dir.File("old").c_str()));

    ASSERT_EQ(0, account_record_store_refresh_token(path.c_str(), c.token.c_str()));
    EXPECT_EQ(c.after, cptest::ReadFile(path));
    EXPECT_EQ(c.mode, cptest::FileMode(path));
    EXPECT_EQ(c.before, cptest::ReadFile(dir.File("old")));
    // Only the two names made here may remain: a temporary file used for the replacement must be
    // gone.
    EXPECT_EQ((std::set<std::string>{"account.conf", "old"}), Names(dir.path()));
    // Checks the result with the real reader as well as by its text: it skips keys inside a
    // section and lets the last refresh_token win, so the first row must give the new token and
    // not the one under [other].
    EXPECT_EQ(c.token, RefreshTokenTheServiceReads(path));
  }
  cptest::RemoveAccount();
}

TEST(AccountRecordTest, TokenThatCannotBeStoredLeavesTheFileAsItWas) {
  struct Case {
    const char* label;
    std::string token;
    bool fileExists;
    int error;
  };
  // A line break in a token would start a line of its own: in the second row the reader would then
  // take someone@else as the email, as a later key overrides an earlier one.
  const Case cases[] = {
      {"empty", "", true, EINVAL},
      {"a line break inside", "rt-a\nemail = someone@else", true, EINVAL},
      {"a carriage return inside", "rt-a\rb", true, EINVAL},
      {"a blank first", " rt-a", true, EINVAL},
      {"a tab last", "rt-a\t", true, EINVAL},
      {"no account file", "rt-new", false, ENOENT},
  };
  const std::string before = "email = a@example.com\nrefresh_token = rt-old\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cptest::TempDir dir;
    const std::string path = dir.File("account.conf");
    if (c.fileExists) cptest::WriteFile(path, before);
    const ino_t inode = Inode(path);
    // Successful calls need not reset errno, so it is cleared to make sure the value checked comes
    // from this call.
    errno = 0;
    EXPECT_EQ(-1, account_record_store_refresh_token(path.c_str(), c.token.c_str()));
    EXPECT_EQ(c.error, errno);
    if (c.fileExists) {
      EXPECT_EQ(before, cptest::ReadFile(path));
      // Equal bytes alone would also pass if the file had been swapped for an identical copy; the
      // same inode rules that out.
      EXPECT_EQ(inode, Inode(path));
      EXPECT_EQ(std::set<std::string>{"account.conf"}, Names(dir.path()));
    } else {
      // With no account file the call must fail without creating one, or leaving a temporary file.
      EXPECT_TRUE(Names(dir.path()).empty());
    }
  }
}

TEST(AccountRecordTest, LinkedAccountFileIsUpdatedWhereItLives) {
  cptest::TempDir dir;
  const std::string file = dir.File("real.conf");
  const std::string link = dir.File("account.conf");
  cptest::WriteFile(file, "email = a@example.com\nrefresh_token = rt-old\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0600));
  // The target is relative, so it resolves against the directory of the link and not the working
  // directory of the test.
  ASSERT_EQ(0, symlink("real.conf", link.c_str()));
  ASSERT_EQ(0, account_record_store_refresh_token(link.c_str(), "rt-new"));
  EXPECT_EQ("email = a@example.com\nrefresh_token = rt-new\n", cptest::ReadFile(file));
  struct stat st {};
  // lstat looks at the link itself. A rename onto the link's own path would have left a regular
  // file there and real.conf with the old token.
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(0600, cptest::FileMode(file));
}

// Runs the connector's renewal against the fixture's server, with the connector's output caught in
// a temporary file. Tests queue a token reply, call the connector, then compare the account file,
// the output and the error text.
class ConnectorRenewTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    out_ = std::tmpfile();
    options_.out = out_;
  }
  // Reverse order of SetUp; fclose also deletes the file, as tmpfile made it.
  void TearDown() override {
    std::fclose(out_);
    ClientTest::TearDown();
  }
  std::string Said() { return cptest::ReadAllOf(out_); }
  std::string AccountFile() const { return account_record_path(); }
  // The argument is pasted in as raw JSON, so the caller supplies the quotes and can write escapes
  // such as \n that only the JSON parser turns into characters.
  Reply TokenReply(const std::string& refreshTokenJson) const {
    return Reply{
        200, "", {}, R"({"access_token": "at-x", "expires_in": 3600, "refresh_token": )" + refreshTokenJson + "}"};
  }

  FILE* out_ = nullptr;
  char why_[CONNECTOR_TEXT_SIZE] = "";  // what connector_renew_access says it could not do
  // Filled by a lambda called on the spot; out is missing here because its stream does not exist
  // until SetUp.
  connector_options options_ = [] {
    connector_options options{};
    options.service_url = "https://unused.example/";
    options.download_dir = "/";
    return options;
  }();
};

TEST_F(ConnectorRenewTest, RotatedTokenIsInTheRecordBeforeAResetReadsIt) {
  DecideOAuthAccount();
  const std::string path = AccountFile();
  const std::string before = cptest::ReadFile(path);
  KeepOutOfLog("rt-rotated-2");

  // The same token handed back: nothing to store, the file is not touched.
  const ino_t inode = Inode(path);
  server.Enqueue(TokenReply("\"" + kRefreshToken + "\""));
  ASSERT_EQ(0, connector_renew_access(&options_, 1, why_, sizeof why_));
  // The store replaces the file, so an unchanged inode shows that it was not called or wrote
  // nothing.
  EXPECT_EQ(inode, Inode(path));
  EXPECT_EQ(before, cptest::ReadFile(path));

  server.Enqueue(TokenReply(R"("rt-rotated-2")"));
  ASSERT_EQ(0, connector_renew_access(&options_, 1, why_, sizeof why_));
  EXPECT_EQ("new refresh token stored in " + path + "\n", Said());
  EXPECT_EQ("email = " + kEmail + "\npassword = \nrefresh_token = rt-rotated-2\n", cptest::ReadFile(path));
  EXPECT_EQ(0600, cptest::FileMode(path));
  // One entry for two renewals: the reply that repeated the current token logs nothing.
  EXPECT_EQ((std::vector<std::string>{"google_cloud_renew: The service issued a new refresh token"}), Log());

  // The reset reads the record again and finds the token the endpoint now expects.
  ORVAGoogleCloudReset();
  EXPECT_STREQ("rt-rotated-2", gszRefreshToken);
  server.Enqueue(TokenReply(R"("rt-rotated-2")"));
  ASSERT_EQ(0, connector_renew_access(&options_, 1, why_, sizeof why_));
  // The body of the last request is what proves the point: the token sent came from the record the
  // reset read again, not from the one the test began with.
  EXPECT_EQ("client_id=" + kClientId + "&client_secret=" + kClientSecret +
                "&refresh_token=rt-rotated-2&grant_type=refresh_token",
            server.Requests().back().body);
}

TEST_F(ConnectorRenewTest, TokenTheRecordCannotHoldFailsTheRenewalAndSaysWhy) {
  DecideOAuthAccount();
  const std::string path = AccountFile();
  const std::string before = cptest::ReadFile(path);
  // A JSON string may hold a line break; the account file cannot.
  server.Enqueue(TokenReply(R"("rt-a\npassword = x")"));
  EXPECT_EQ(-1, connector_renew_access(&options_, 1, why_, sizeof why_));
  // The reason in brackets is the text for EINVAL, the error the store gives for a token with a
  // line break.
  EXPECT_EQ("the service issued a new refresh token, but " + path + " could not be updated (Invalid argument)",
            std::string(why_));
  EXPECT_EQ("", Said()) << "the cycle tells it";
  // The old token stays in the record, and no password line has been slipped in by the reply.
  EXPECT_EQ(before, cptest::ReadFile(path));
}

// The cycle tells a new token it could not store as the local problem it is, on the failure
// stream and counted, and not as a renewal that gave no token (the renewal itself was answered 200).
TEST_F(ConnectorRenewTest, ASignInWhoseNewTokenCannotBeStoredIsALocalProblem) {
  DecideOAuthAccount();
  const std::string path = AccountFile();
  server.Enqueue(TokenReply(R"("rt-a\npassword = x")"));
  connector_summary summary{};
  EXPECT_EQ(-1, connector_sign_in(&options_, &summary));
  // The whole output is compared, so the account line must come first and nothing may follow the
  // failure.
  EXPECT_EQ("account: OAuth (refresh token)\n! sign-in: local problem: the service issued a new refresh token, but " +
                path + " could not be updated (Invalid argument)\n",
            Said());
  EXPECT_EQ(1, summary.failures);
  // The endpoint accepted the credentials, so this must not count as a refusal.
  EXPECT_EQ(0, summary.credentials_refused);
}

}  // namespace
