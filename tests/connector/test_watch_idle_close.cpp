// The watching connector, as a device runs it, against the local service with a 2-second idle
// time-out: at intervals of 1, 2, 3 and 5 seconds (the four side by side, each its own process on
// its own kept-alive handle) for 30 seconds, no request fails to complete, however often the
// service has closed the connection kept between cycles.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "support/endpoints.h"
#include "support/local_service_process.h"
#include "support/service_config.h"
#include "support/test_env.h"

namespace {

const char kEmail[] = "watch.user@example.com";
const char kPassword[] = "watch-pass";
constexpr int kRunSeconds = 30;
const int kIntervals[] = {1, 2, 3, 5};

std::string ServiceConfig() {
  cptest::ServiceConfig config;
  config.accounts = {{kEmail, kPassword, ""}};
  config.printers = {{"w-laser", "Office Laser", kEmail}};
  return config.Text();
}

TEST(WatchAcrossIdleCloses, NoRequestFailsAtAnyIntervalAroundTheServiceIdleTimeOut) {
  cptest::TempDir dir;
  cptest::WriteFile(dir.File("service.conf"), ServiceConfig());
  cptest::LocalServiceProcess service(LOCAL_SERVICE_BIN, dir.path());
  std::vector<std::string> args = cptest::EndpointServiceArgs();
  args.insert(args.end(), {"--config", dir.File("service.conf"), "--state", dir.File("state"), "--idle-timeout", "2"});
  ASSERT_TRUE(service.Start(args)) << service.Stderr();
  cptest::WriteAccount(kEmail, kPassword, "");
  cptest::WritePrinterConf(
      "[Office Laser]\nenable google cloud print = on\ndriver = laser-ps\ndriver brand = Example\n");

  std::vector<FILE*> watches;
  for (const int interval : kIntervals) {
    // Behind the emulator in a cross build, as every helper program of the suite.
    std::string command;
    for (const std::string& word : cptest::CommandLine(
             {CONNECTOR_WATCH_BIN, std::to_string(interval), std::to_string(kRunSeconds), dir.path() + "/"})) {
      command += word + " ";
    }
    command += "2>&1";
    watches.push_back(popen(command.c_str(), "r"));
    ASSERT_NE(nullptr, watches.back());
  }
  for (size_t i = 0; i < watches.size(); ++i) {
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, watches[i])) > 0) output.append(buffer, got);
    const int status = pclose(watches[i]);
    SCOPED_TRACE("interval " + std::to_string(kIntervals[i]) + " s:\n" + output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RecordProperty("did_not_complete_" + std::to_string(kIntervals[i]) + "s",
                   static_cast<int>(cptest::Occurrences(output, "did not complete")));
    EXPECT_EQ(0u, cptest::Occurrences(output, "did not complete"));
    EXPECT_EQ(0u, cptest::Occurrences(output, "unreachable"));
    EXPECT_EQ(1u, cptest::Occurrences(output, "signed in (password account)"));
    // Cycles ran all the while: at least one per interval and a cycle's own time.
    const int cycles = std::atoi(output.substr(output.rfind("\n", output.find(" cycle(s):")) + 1).c_str());
    EXPECT_GE(cycles, kRunSeconds / (kIntervals[i] + 1));
  }
  EXPECT_EQ(0, service.Stop()) << service.Stderr();
}

}  // namespace
