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
#include "support/local_service_process.h"
#include "support/test_env.h"
#include "support/test_pki.h"

namespace {

const std::string kPort = std::to_string(CPTEST_PORT);
const char kEmail[] = "watch.user@example.com";
const char kPassword[] = "watch-pass";
constexpr int kRunSeconds = 30;
const int kIntervals[] = {1, 2, 3, 5};

std::string ServiceConfig() {
  return std::string("[account ") + kEmail + "]\npassword = " + kPassword +
         "\n[printer w-laser]\nname = Office Laser\nowner = " + kEmail + "\n";
}

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(WatchAcrossIdleCloses, NoRequestFailsAtAnyIntervalAroundTheServiceIdleTimeOut) {
  cptest::TempDir dir;
  cptest::WriteFile(dir.File("service.conf"), ServiceConfig());
  cptest::LocalServiceProcess service(LOCAL_SERVICE_BIN, dir.path());
  const std::string pki = cptest::PkiDir();
  ASSERT_TRUE(service.Start({"--config", dir.File("service.conf"), "--state", dir.File("state"), "--port", kPort,
                             "--name", CPTEST_LOGIN_HOST, "--name", CPTEST_SERVICE_HOST, "--ca-cert", pki + "/ca.pem",
                             "--ca-key", pki + "/ca.key", "--idle-timeout", "2"}))
      << service.Stderr();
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
    RecordProperty("did_not_complete_" + std::to_string(kIntervals[i]) + "s", Count(output, "did not complete"));
    EXPECT_EQ(0, Count(output, "did not complete"));
    EXPECT_EQ(0, Count(output, "unreachable"));
    EXPECT_EQ(1, Count(output, "signed in (password account)"));
    // Cycles ran all the while: at least one per interval and a cycle's own time.
    const int cycles = std::atoi(output.substr(output.rfind("\n", output.find(" cycle(s):")) + 1).c_str());
    EXPECT_GE(cycles, kRunSeconds / (kIntervals[i] + 1));
  }
  EXPECT_EQ(0, service.Stop()) << service.Stderr();
}

}  // namespace
