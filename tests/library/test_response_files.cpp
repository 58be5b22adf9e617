// Reading, naming and removing the files the latest transfer left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cloudprint.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/test_env.h"

using cptest::HttpsServer;
using cptest::Reply;
using cptest::WithoutLineNumbers;

namespace {

// Runs real transfers against a local HTTPS server, then calls the functions that read, name or
// remove what was left behind. The library keeps the paths in the process-wide buffers gszCurlBody
// and gszCurlHeader, so a test that needs a file makes its transfer first. The log is emptied
// before a test, and the library's own cleanup runs after it.
class ResponseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { cptest::ClearLog(); }
  void TearDown() override { ORVACurlCleanTmpFile(); }

  // The body as a real transfer leaves it in the body file.
  void Receive(const std::string& body) {
    server.Enqueue(Reply{200, "", {}, body});
    ASSERT_EQ(0, ORVACurlHttps(server.Url("/body").c_str(), nullptr, nullptr, nullptr));
    // The tests compare the whole log, so only messages of the call under test may remain.
    cptest::ClearLog();
  }
  HttpsServer server;
};

struct OwnedString {
  char* text = nullptr;
  // The library hands out malloc memory, so free has to release it; a null text is harmless.
  ~OwnedString() { std::free(text); }
};

TEST_F(ResponseFilesTest, BodyIsReadWholeAndTheFileRemoved) {
  struct Case {
    std::string received;
    std::string read;
  };
  const std::string big(200000, 'b');
  // The explicit 15 counts the bytes with the NUL among them; without it the string would end
  // after the "t". The last case, 400001 bytes with a single newline, shows that neither long line
  // is cut.
  const Case cases[] = {
      {"first\nsecond\n", "first\nsecond\n"},
      {"first\nlast without newline", "first\nlast without newline"},
      // A NUL ends what is kept of its line, newline included; the next line follows on.
      {std::string("one\nt\0wo\nthree\n", 15), "one\ntthree\n"},
      {big + "\n" + big, big + "\n" + big},
  };
  for (const auto& c : cases) {
    Receive(c.received);
    const std::string file = gszCurlBody;
    OwnedString body;
    ASSERT_EQ(0, ORVACurlHttpBodyGet(&body.text));
    // Comparing a std::string with a null pointer is undefined, so a missing body has to stop the
    // test here.
    ASSERT_NE(nullptr, body.text);
    EXPECT_EQ(c.read, body.text);
    EXPECT_FALSE(cptest::FileExists(file));
  }
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(ResponseFilesTest, EmptyBodyGivesNoStringAndRemovesTheFile) {
  Receive("");
  OwnedString body;
  // Success alone does not promise a string: a caller has to test the pointer too.
  EXPECT_EQ(0, ORVACurlHttpBodyGet(&body.text));
  EXPECT_EQ(nullptr, body.text);
  EXPECT_FALSE(cptest::FileExists(gszCurlBody));
}

TEST_F(ResponseFilesTest, BodyCanBeReadOnce) {
  Receive("{}");
  OwnedString first;
  ASSERT_EQ(0, ORVACurlHttpBodyGet(&first.text));
  char* second = reinterpret_cast<char*>(std::malloc(4));  // a stale string is freed, not leaked
  EXPECT_EQ(-1, ORVACurlHttpBodyGet(&second));
  // The null keeps a caller from freeing the old block a second time.
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            std::vector<std::string>{"cloud_curl: fopen failed. (No such file or directory)"});
}

TEST_F(ResponseFilesTest, MissingOutArgumentIsRefused) {
  EXPECT_EQ(-1, ORVACurlHttpBodyGet(nullptr));
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()), std::vector<std::string>{"cloud_curl: Bad parameter"});
}

TEST_F(ResponseFilesTest, DownloadPathIsCutToTheCallersBuffer) {
  Receive("x");
  const std::string name = gszCurlBody;
  ASSERT_GT(name.size(), 9u);
  // Ten bytes hold nine characters and the NUL, and a name that was cut still returns 0.
  char ten[10];
  EXPECT_EQ(0, ORVACurlGetDownloadFilePath(ten, sizeof ten));
  EXPECT_EQ(name.substr(0, 9), ten);
  char one[1] = {'z'};
  EXPECT_EQ(0, ORVACurlGetDownloadFilePath(one, 1));
  EXPECT_EQ('\0', one[0]);
  char untouched[4] = "abc";
  // With size 0 there is no room even for the NUL, so nothing may be written.
  EXPECT_EQ(-1, ORVACurlGetDownloadFilePath(untouched, 0));
  EXPECT_EQ(-1, ORVACurlGetDownloadFilePath(nullptr, 10));
  EXPECT_STREQ("abc", untouched);
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            (std::vector<std::string>{"cloud_curl: Bad parameter", "cloud_curl: Bad parameter"}));
}

TEST_F(ResponseFilesTest, CleanRemovesHeaderFileAndTheDownloadedJob) {
  cptest::TempDir dir;
  const std::string folder = dir.path() + "/";
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/job").c_str(), nullptr, folder.c_str(), nullptr));
  char path[128];
  ASSERT_EQ(0, ORVACurlGetDownloadFilePath(path, sizeof path));
  const std::string header = gszCurlHeader;
  ASSERT_TRUE(cptest::FileExists(path));
  ORVACurlCleanTmpFile();
  EXPECT_FALSE(cptest::FileExists(path));
  EXPECT_FALSE(cptest::FileExists(header));
  ORVACurlCleanTmpFile();  // nothing left: nothing happens
  EXPECT_TRUE(cptest::LogTexts().empty());
}

}  // namespace
