// How a transfer empties a response file that is already there. On a disk the name is removed and
// the file created afresh, so nothing is flushed and whoever still holds the old file sees none of
// the new reply; in a RAM-backed folder the file is emptied in place, which is cheaper there. An
// empty file is used as it is, in either kind of folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cloudprint.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

using cptest::Reply;

namespace {

constexpr long kTmpfsMagic = 0x01021994;

bool OnTmpfs(const std::string& path) {
  struct statfs fs {};
  return statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
}

// What a reader that opened the file before the transfer finds in it afterwards.
std::string ReadHeld(int fd) {
  char text[256];
  const ssize_t got = pread(fd, text, sizeof text, 0);
  return got < 0 ? "(read failed)" : std::string(text, static_cast<size_t>(got));
}

// A folder made for one test in /dev/shm, removed with what it holds.
class RamFolder {
 public:
  RamFolder() {
    char name[] = "/dev/shm/cloudprint-test-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~RamFolder() {
    std::error_code ignored;  // a folder that cannot go leaves nothing more to do here
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ResponseFileReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cptest::ClearLog();
    savedMask_ = umask(027);
  }
  void TearDown() override {
    umask(savedMask_);
    ORVACurlCleanTmpFile();
  }
  cptest::HttpsServer server;
  mode_t savedMask_ = 0;
};

TEST_F(ResponseFileReuseTest, DownloadFileIsEmptiedByTheRuleOfItsFolder) {
  enum class Before { kNothing, kEmptyFile, kOldContent };
  struct Case {
    const char* label;
    bool ram;
    Before before;
    bool sameFile;  // the file that was there gets the reply (else a new file takes the name)
  };
  const Case cases[] = {
      {"disk, nothing there", false, Before::kNothing, false},
      {"disk, an empty file of ours is used as it is", false, Before::kEmptyFile, true},
      {"disk, old content: a new file takes the name", false, Before::kOldContent, false},
      {"RAM, nothing there", true, Before::kNothing, false},
      {"RAM, an empty file of ours is used as it is", true, Before::kEmptyFile, true},
      {"RAM, old content is emptied in place", true, Before::kOldContent, true},
  };
  cptest::TempDir disk;
  RamFolder ram;
  const bool haveDisk = !OnTmpfs(disk.path());
  const bool haveRam = !ram.path().empty() && OnTmpfs(ram.path());
  if (!haveDisk || !haveRam) {
    GTEST_SKIP() << "needs a disk folder (the build tree) and a tmpfs at /dev/shm; disk=" << haveDisk
                 << " ram=" << haveRam;
  }
  server.SetHandler([](const cptest::Request&) { return Reply{200, "", {}, "new"}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = (c.ram ? ram.path() : disk.path()) + "/";
    const std::string name =
        folder + "cloud_print_" + std::to_string(getpid()) + "." + std::to_string(gnCount) + ".pdf";
    int held = -1;
    if (c.before != Before::kNothing) {
      cptest::WriteFile(name, c.before == Before::kOldContent ? "old content, longer than the reply" : "");
      ASSERT_EQ(0, chmod(name.c_str(), 0640));
      held = open(name.c_str(), O_RDONLY);
      ASSERT_GE(held, 0);
    }
    ASSERT_EQ(0, ORVACurlHttps(server.Url("/job").c_str(), nullptr, folder.c_str(), nullptr));
    EXPECT_EQ(name, gszCurlBody);
    EXPECT_EQ("new", cptest::ReadFile(name));
    EXPECT_EQ(0640, cptest::FileMode(name));  // a download file follows the creation mask
    if (held >= 0) {
      struct stat st {};
      ASSERT_EQ(0, fstat(held, &st));
      EXPECT_EQ(c.sameFile ? 1u : 0u, st.st_nlink);
      EXPECT_EQ(c.sameFile ? "new" : "old content, longer than the reply", ReadHeld(held));
      close(held);
    }
    unlink(name.c_str());
  }
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(ResponseFileReuseTest, OwnHeaderFileOpenToOthersIsReplacedByAPrivateOne) {
  char path[256];
  std::snprintf(path, sizeof path, CPTEST_HEADER_FILE_FORMAT, static_cast<unsigned>(getpid()));
  const std::string header = path;
  cptest::WriteFile(header, "");
  ASSERT_EQ(0, chmod(header.c_str(), 0644));
  const int held = open(header.c_str(), O_RDONLY);  // someone read it while it was open to all
  ASSERT_GE(held, 0);
  server.Enqueue(Reply{200, "", {{"X-Secret", "for the owner only"}}, "{}"});
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/h").c_str(), nullptr, nullptr, nullptr));
  EXPECT_EQ(0600, cptest::FileMode(header));
  EXPECT_NE(std::string::npos, cptest::ReadFile(header).find("X-Secret: for the owner only"));
  EXPECT_EQ("", ReadHeld(held));
  close(held);
}

}  // namespace
