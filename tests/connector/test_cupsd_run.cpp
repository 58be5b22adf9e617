// The one way the demo and the suite start a cupsd of their own (scripts/lib/cupsd-run): its run
// folder goes where CUPS's user lp can reach it, whatever the folders above the build are, goes
// away when it stops, and a run folder lp cannot enter is named in one line at start instead of
// leaving every job to fail and be retried.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/cups_daemon.h"
#include "support/test_env.h"

namespace {

using std::chrono::steady_clock;

const std::vector<cptest::CupsQueue> kQueues = {{"cptest-only", false, true, "", ""}};

class CupsdRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = cptest::CupsdUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The test's folder is closed to other users, as a checkout in a private home folder is.
    ASSERT_EQ(cptest::FileMode(dir_.path()), 0700);
  }
  cptest::TempDir dir_;
};

TEST_F(CupsdRun, RunsFromAFolderOfItsOwnThatLpReachesAndRemovesItWhenStopped) {
  cptest::CupsDaemon cups(dir_.path());
  ASSERT_TRUE(cups.Start(kQueues, "cptest-only")) << cups.Log();
  const std::string run = cups.RunDir();
  EXPECT_EQ(run.rfind("/tmp/cptest-cupsd.", 0), 0u) << run;
  EXPECT_EQ(cptest::FileMode(run), 0755);
  EXPECT_TRUE(cptest::FileExists(cups.Socket()));
  EXPECT_TRUE(cptest::FileExists(run + "/ppd/cptest-only.ppd"));
  EXPECT_EQ(cups.Stop(), 0) << cups.Log();
  EXPECT_FALSE(cptest::FileExists(run));
}

TEST_F(CupsdRun, ARunFolderLpCannotEnterIsNamedInOneLineAtStart) {
  cptest::CupsDaemon cups(dir_.path(), dir_.path());
  const auto started = steady_clock::now();
  EXPECT_FALSE(cups.Start(kQueues, "cptest-only"));
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  const std::regex said("cupsd-run: CUPS's user lp cannot enter " + dir_.path() +
                        "/cptest-cupsd\\.[A-Za-z0-9]{6} \\(a folder above it is closed to other users\\); "
                        "make the run folder under /tmp\n");
  EXPECT_TRUE(std::regex_match(cups.Log(), said)) << cups.Log();
  EXPECT_TRUE(cups.RunDir().empty());
  // Nothing left behind: no cupsd, and the run folder went with the failed start.
  EXPECT_EQ(cups.Stop(), -1);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("cptest-cupsd.", 0), 0u) << entry.path();
  }
}

}  // namespace
