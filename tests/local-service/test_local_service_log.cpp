// The local service's log and its end: what it writes per request, and how it stops.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

#include "support/local_service_fixture.h"
#include "support/run_process.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- Its log and its end -------------------------------------------------------------------------

TEST(LocalServiceLog, LogsOneLinePerRequestAndNoSecret) {
  Service service;
  const std::string logFile = service.Dir("service.log");
  ASSERT_TRUE(service.Start({"--log", logFile})) << service.Stderr();
  EXPECT_EQ(FileMode(logFile), 0600) << "its lines name accounts";
  std::vector<std::string> secrets{kAlicePassword, Escape(kAlicePassword), kRefreshToken, kClientSecret};
  {
    Client client(service.CaFile());
    Response login = client.Post(service.Url("/accounts/ClientLogin"), LoginForm("alice@example.com", kAlicePassword));
    const std::string auth = LoginLine(login.body, "Auth");
    for (const char* name : {"SID", "LSID", "Auth"}) secrets.push_back(LoginLine(login.body, name));
    client.Post(service.Url("/accounts/ClientLogin"), LoginForm("alice@example.com", "wrong-password"));
    const std::string access = AccessToken(client, service);
    secrets.push_back(access);
    client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(auth));
    client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access));
    client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", PasswordHeaders("forged-token"));
  }
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(service.Stderr(), "") << "with --log, nothing goes to stderr";

  const std::string log = ReadFile(logFile);
  const auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" /accounts/ClientLogin 200 "), 1u) << log;
  EXPECT_EQ(count(" /accounts/ClientLogin 403 "), 1u) << log;
  EXPECT_EQ(count(" /o/oauth2/token 200 "), 1u) << log;
  EXPECT_EQ(count(" /cloudprint/search 200 "), 2u) << log;
  EXPECT_EQ(count(" /cloudprint/fetch 403 "), 1u) << log;
  EXPECT_EQ(count("\n"), 6u + 4u) << "one line per request, plus listening, console, stopping, stopped:\n" << log;
  // The console's address without its token, and where the URL with the token is kept.
  const std::string consoleToken = ReadFile(service.State() + "/console-token").substr(0, 64);
  EXPECT_EQ(count("console: https://127.0.0.1:" + std::to_string(service.port()) + "/ (its URL with the token is in " +
                  service.State() + "/console-url)\n"),
            1u)
      << log;
  secrets.push_back(consoleToken);
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret: " << secret << "\n" << log;
  }
}

// A log file made more open by someone, or by an older build, is private again once the service
// writes to it; a long log moves to "<file>.1" and starts anew, in whole lines, so at most about
// twice the limit is kept.
TEST(LocalServiceLog, LogFileIsPrivateAndKeptToItsSize) {
  Knobs knobs;
  knobs.logMaxBytes = 4096;
  Service service(knobs);
  const std::string logFile = service.Dir("service.log");
  WriteFile(logFile, "an older line\n");
  ASSERT_EQ(chmod(logFile.c_str(), 0644), 0);
  ASSERT_TRUE(service.Start({"--log", logFile})) << service.Stderr();
  EXPECT_EQ(FileMode(logFile), 0600);
  {
    Client client(service.CaFile());
    for (int i = 0; i < 100; ++i) client.Post(service.Url("/cloudprint/search"), "");
  }
  ASSERT_EQ(service.Stop(), 0);
  const std::string older = ReadFile(logFile + ".1");
  const std::string newer = ReadFile(logFile);
  EXPECT_EQ(FileMode(logFile + ".1"), 0600);
  EXPECT_EQ(FileMode(logFile), 0600);
  EXPECT_FALSE(FileExists(logFile + ".2")) << "one older file only";
  for (const std::string* text : {&older, &newer}) {
    EXPECT_GT(text->size(), 0u);
    EXPECT_LE(text->size(), 4096u);
    EXPECT_EQ(text->back(), '\n') << "whole lines only";
  }
  EXPECT_NE(newer.find(" stopped\n"), std::string::npos) << newer;
  // 100 lines of some 80 bytes went through: most of them are gone with the files before .1.
  EXPECT_EQ(older.find("an older line"), std::string::npos);
}

// --log names something other than a file of the service's own: a character device and a FIFO
// are written to as they are (their modes stay, nothing is moved aside), a symbolic link and
// another user's file are refused with a message saying why, and what they lead to stays as it
// was.
TEST(LocalServiceLog, LogOnlyChangesTheModeOfItsOwnFile) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool starts;
    const char* message;  // in stderr when it does not
  };
  const Case kCases[] = {{"device", true, ""},
                         {"fifo", true, ""},
                         {"symlink", false, "is a symbolic link"},
                         {"other-users-file", false, "belongs to another user"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Knobs knobs;
    knobs.logMaxBytes = 4096;  // a regular file would be moved aside during the requests
    Service service(knobs);
    const std::string path = service.Dir("log-" + std::string(c.name));
    const std::string target = service.Dir("target");
    int reader = -1;
    int mode = 0;
    if (std::string(c.name) == "device") {
      // The kernel's null device under a name of the test's own.
      if (!root) {
        std::printf("skipped the device: making one needs root\n");
        continue;
      }
      ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
      mode = 0666;
    } else if (std::string(c.name) == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      mode = 0644;
    } else if (std::string(c.name) == "symlink") {
      WriteFile(target, "the target\n");
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      if (!root) {
        std::printf("skipped another user's file: handing a file to another user needs root\n");
        continue;
      }
      WriteFile(target, "the target\n");
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
      ASSERT_EQ(rename(target.c_str(), path.c_str()), 0);
      mode = 0644;
    }
    const bool started = service.Start({"--log", path});
    ASSERT_EQ(started, c.starts) << service.Stderr();
    if (started) {
      Client client(service.CaFile());
      for (int i = 0; i < 60; ++i) EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "").status, 403);
      EXPECT_EQ(FileMode(path), mode);
      EXPECT_FALSE(FileExists(path + ".1")) << "a device or FIFO is never moved aside";
      if (reader >= 0) {
        char buffer[4096];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_NE(std::string(buffer, static_cast<std::size_t>(n)).find(" listening on "), std::string::npos);
      }
      EXPECT_EQ(service.Stop(), 0) << service.Stderr();
    } else {
      EXPECT_NE(service.Stderr().find(path + ": " + c.message), std::string::npos) << service.Stderr();
      struct stat st {};
      ASSERT_EQ(lstat(std::string(c.name) == "symlink" ? target.c_str() : path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode of what it leads to changed";
      EXPECT_EQ(ReadFile(std::string(c.name) == "symlink" ? target : path), "the target\n");
    }
    if (reader >= 0) close(reader);
  }
}

// A kept-alive connection stays open for the idle time-out it was started with and is closed once
// it stays idle longer: the next request then needs a connection of its own. Without the option
// it is a minute, as the front ends of real services keep idle connections.
TEST(LocalServiceIdle, ClosesAConnectionIdleLongerThanItsIdleTimeOut) {
  struct Case {
    const char* timeout;
    long newConnections;  // for a request after 2.5 idle seconds
  };
  const Case kCases[] = {{"1", 1}, {"5", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.timeout);
    Service service;
    ASSERT_TRUE(service.Start({"--idle-timeout", c.timeout})) << service.Stderr();
    Client client(service.CaFile());
    ASSERT_EQ(client.Post(service.Url("/cloudprint/search"), "").newConnections, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const Response after = client.Post(service.Url("/cloudprint/search"), "");
    EXPECT_EQ(after.code, CURLE_OK);
    EXPECT_EQ(after.newConnections, c.newConnections);
  }
  const auto help = cptest::RunProcess(cptest::CommandLine({LOCAL_SERVICE_BIN, "--help"}), "");
  EXPECT_NE(help.out.find("--idle-timeout S  close a kept-alive connection idle for S seconds (default 60)\n"),
            std::string::npos)
      << help.out;
}

TEST(LocalServiceStop, StopsCleanlyOnSignalWhileAClientKeepsItsConnection) {
  for (const int signo : {SIGTERM, SIGINT}) {
    Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    Client client(service.CaFile());
    ASSERT_EQ(client.Post(service.Url("/cloudprint/search"), "").status, 403);  // its connection stays open
    const auto start = steady_clock::now();
    EXPECT_EQ(service.Stop(signo), 0) << strsignal(signo) << ": " << service.Stderr();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4)) << strsignal(signo);
    EXPECT_FALSE(cptest::FileExists(service.ReadyFile())) << strsignal(signo);
    EXPECT_NE(service.Stderr().find("stopped"), std::string::npos) << service.Stderr();
    Client late(service.CaFile());
    EXPECT_EQ(late.Get(service.Url("/cloudprint/search")).code, CURLE_COULDNT_CONNECT) << strsignal(signo);
  }
}

}  // namespace
