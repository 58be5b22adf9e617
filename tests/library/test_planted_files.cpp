// Response files live under names anyone on the machine can predict. Whatever is planted at such
// a name (a link to a victim, a FIFO, a folder, another user's file) is neither written nor read:
// the call fails the way a file that cannot be opened fails, the planted thing and its victim are
// left exactly as they were, and once it is gone the next call works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/client_fixture.h"

using namespace client_test;
using cptest::Reply;

namespace {

enum class Place { kHeaderWrite, kBodyWrite, kDownloadWrite, kBodyRead, kHeaderRead, kLoginRead };
enum class Kind { kSymlink, kHardLink, kOtherUser, kFifo, kDirectory };

struct PlaceInfo {
  Place place;
  const char* name;
};
const PlaceInfo kPlaces[] = {
    {Place::kHeaderWrite, "HeaderFileOfATransfer"},
    {Place::kBodyWrite, "BodyFileOfATransfer"},
    {Place::kDownloadWrite, "DownloadFileOfATransfer"},
    {Place::kBodyRead, "BodyReaderAfterItsFileWasRemoved"},
    {Place::kHeaderRead, "HeaderTakeOverAfterItsFileWasRemoved"},
    {Place::kLoginRead, "LoginReplyAfterItsFileWasReplaced"},
};

struct KindInfo {
  Kind kind;
  const char* name;
  const char* error;  // the system's text of the refusal, as "%m" shows it
};
const KindInfo kKinds[] = {
    {Kind::kSymlink, "SymbolicLink", "Too many levels of symbolic links"},
    {Kind::kHardLink, "HardLink", "Too many links"},
    {Kind::kOtherUser, "AnotherUsersFile", "Operation not permitted"},
    {Kind::kFifo, "Fifo", "Operation not permitted"},
    {Kind::kDirectory, "Directory", "Is a directory"},
};

// Test names and failure messages show the row's names, not the bytes of the structs.
void PrintTo(const PlaceInfo& info, std::ostream* out) { *out << info.name; }
void PrintTo(const KindInfo& info, std::ostream* out) { *out << info.name; }

constexpr uid_t kOtherUser = 65534;  // nobody
// What a victim holds: a token and a verdict a reader would be glad to take.
const std::string kVictimText = "Auth=planted\nUpdate-Client-Auth: planted\n{\"success\": true}\n";

std::string BodyFilePath() {
  char path[128];
  std::snprintf(path, sizeof path, CPTEST_BODY_FILE_FORMAT, static_cast<unsigned>(getpid()));
  return path;
}

// Everything that tells whether a name still holds what was planted there, untouched.
struct Identity {
  ino_t inode;
  mode_t mode;
  uid_t owner;
  nlink_t links;
  off_t size;
  long long modified;
  bool operator==(const Identity& o) const {
    return inode == o.inode && mode == o.mode && owner == o.owner && links == o.links && size == o.size &&
           modified == o.modified;
  }
};
Identity IdentityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return {st.st_ino,   st.st_mode, st.st_uid,
          st.st_nlink, st.st_size, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

class PlantedFileTest : public ClientTest, public ::testing::WithParamInterface<std::tuple<PlaceInfo, KindInfo>> {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (kind().kind == Kind::kOtherUser && geteuid() != 0) {
      GTEST_SKIP() << "making a file of another user needs root (or CAP_CHOWN); run the suite as root";
    }
    DecidePasswordAccount();
    std::snprintf(gStrGoogleLogin.szAuth, sizeof gStrGoogleLogin.szAuth, "%s", "earlier-token");
  }
  void TearDown() override {
    if (!planted_.empty()) Unplant();
    ClientTest::TearDown();
  }

  const PlaceInfo& place() const { return std::get<0>(GetParam()); }
  const KindInfo& kind() const { return std::get<1>(GetParam()); }

  // The victim lives beside the name, so that a hard link to it can be made on any machine.
  void Plant(const std::string& path) {
    planted_ = path;
    victim_ = path + ".victim";
    cptest::WriteFile(victim_, kVictimText);
    unlink(path.c_str());
    switch (kind().kind) {
      case Kind::kSymlink:
        ASSERT_EQ(0, symlink(victim_.c_str(), path.c_str()));
        break;
      case Kind::kHardLink:
        ASSERT_EQ(0, link(victim_.c_str(), path.c_str()));
        break;
      case Kind::kOtherUser:
        cptest::WriteFile(path, kVictimText);
        ASSERT_EQ(0, chown(path.c_str(), kOtherUser, kOtherUser));
        break;
      case Kind::kFifo:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        break;
      case Kind::kDirectory:
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        break;
    }
    plantedIdentity_ = IdentityOf(path);
  }
  void Unplant() {
    if (kind().kind == Kind::kDirectory) {
      rmdir(planted_.c_str());
    } else {
      unlink(planted_.c_str());
    }
    unlink(victim_.c_str());
    planted_.clear();
  }

  // A completed service call, whose reply the next step reads.
  void CompletedCall() {
    server.Enqueue(Reply{200, "", {}, "{\"success\": true}\n"});
    const ParamPair noParams[] = {{nullptr, nullptr}};
    ASSERT_EQ(0, ORVAGoogleCloudRequest(ServiceUrl("search").c_str(), noParams, gParamGCPHeader));
  }

  cptest::TempDir dir_;
  std::string victim_;
  std::string planted_;
  Identity plantedIdentity_{};
};

TEST_P(PlantedFileTest, IsRefusedAndLeftAsItWas) {
  const std::string error = kind().error;
  std::vector<std::string> expected;
  switch (place().place) {
    case Place::kHeaderWrite:
    case Place::kBodyWrite:
    case Place::kDownloadWrite: {
      const bool download = place().place == Place::kDownloadWrite;
      const std::string folder = dir_.path() + "/";
      if (place().place == Place::kHeaderWrite) Plant(HeaderFilePath());
      if (place().place == Place::kBodyWrite) Plant(BodyFilePath());
      if (download) Plant(folder + "cloud_print_" + std::to_string(getpid()) + "." + std::to_string(gnCount) + ".pdf");
      cptest::ClearLog();
      EXPECT_EQ(-1,
                ORVACurlRequstKeepAlive(ServiceUrl("fetch").c_str(), nullptr, download ? folder.c_str() : nullptr, 1));
      expected = {"cloud_curl: fopen failed (" + error + ")", place().place == Place::kHeaderWrite
                                                                  ? "cloud_curl: prepare header failed"
                                                                  : "cloud_curl: prepare body failed"};
      EXPECT_EQ(planted_, place().place == Place::kHeaderWrite ? gszCurlHeader : gszCurlBody);
      break;
    }
    case Place::kBodyRead: {
      CompletedCall();
      char* first = nullptr;
      ASSERT_EQ(0, ORVACurlHttpBodyGet(&first));
      std::free(first);
      Plant(gszCurlBody);
      cptest::ClearLog();
      char* body = static_cast<char*>(std::malloc(8));  // a stale string is freed, not leaked
      EXPECT_EQ(-1, ORVACurlHttpBodyGet(&body));
      EXPECT_EQ(nullptr, body);
      expected = {"cloud_curl: fopen failed. (" + error + ")"};
      break;
    }
    case Place::kHeaderRead: {
      CompletedCall();
      ORVACurlCleanTmpFile();
      Plant(gszCurlHeader);
      cptest::ClearLog();
      EXPECT_EQ(-1, ORVAGoogleCloudLoginAuthUpdate());
      expected = {"google_cloud: fopen failed. (" + error + ")"};
      break;
    }
    case Place::kLoginRead: {
      // Someone replaces the body file's name while the reply is being written into the file.
      server.SetHandler([this](const cptest::Request&) {
        Plant(BodyFilePath());
        return Reply{200, "", {}, "Auth=from-the-service\n"};
      });
      cptest::ClearLog();
      EXPECT_EQ(-1, ORVAGoogleCloudLogin(kEmail.c_str(), kPassword.c_str()));
      server.SetHandler([](const cptest::Request&) { return Reply{200, "", {}, "{}"}; });
      ASSERT_FALSE(planted_.empty()) << "the login request never reached the server";
      expected = {"google_cloud_login: fopen failed. (" + error + ")", "google_cloud_login: login response failed"};
      break;
    }
  }
  EXPECT_EQ(expected, Log());
  EXPECT_TRUE(IdentityOf(planted_) == plantedIdentity_) << "the planted thing was changed";
  EXPECT_EQ(kVictimText, cptest::ReadFile(victim_));
  EXPECT_EQ(kind().kind == Kind::kHardLink ? 2u : 1u, IdentityOf(victim_).links);
  if (kind().kind == Kind::kOtherUser) {
    EXPECT_EQ(kVictimText, cptest::ReadFile(planted_));
  }
  EXPECT_STREQ("earlier-token", gStrGoogleLogin.szAuth);
  if (place().place == Place::kHeaderWrite || place().place == Place::kBodyWrite ||
      place().place == Place::kDownloadWrite) {
    EXPECT_TRUE(server.Requests().empty()) << "a refused file must stop the transfer before it starts";
  }

  // Once the planted thing is gone, the same kind of call works again.
  Unplant();
  server.Enqueue(Reply{200, "", {}, "{\"next\": true}\n"});
  const ParamPair noParams[] = {{nullptr, nullptr}};
  ASSERT_EQ(0, ORVAGoogleCloudRequest(ServiceUrl("next").c_str(), noParams, gParamGCPHeader));
  char* body = nullptr;
  ASSERT_EQ(0, ORVACurlHttpBodyGet(&body));
  EXPECT_STREQ("{\"next\": true}\n", body);
  std::free(body);
  EXPECT_EQ(0600, cptest::FileMode(gszCurlHeader));
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<PlaceInfo, KindInfo>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Everywhere, PlantedFileTest,
                         ::testing::Combine(::testing::ValuesIn(kPlaces), ::testing::ValuesIn(kKinds)), CaseName);

}  // namespace
