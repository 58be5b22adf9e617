#include "support/cups_daemon.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace cptest {

namespace {

const char kCupsd[] = "/usr/sbin/cupsd";

bool Answers(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

std::string CupsdUnavailable() {
  if (geteuid() != 0) return "cupsd must start as root (it runs its filters as lp); run the suite as root";
  if (access(kCupsd, X_OK) != 0) return std::string(kCupsd) + " is not installed (Debian's cups-daemon)";
  return "";
}

CupsDaemon::CupsDaemon(std::string dir) : dir_(std::move(dir)) {}

CupsDaemon::~CupsDaemon() { Stop(); }

bool CupsDaemon::Start(const std::vector<CupsQueue>& queues, const std::string& defaultQueue) {
  // The filters run as lp: they must reach the spool through every folder above it.
  chmod(dir_.c_str(), 0755);
  for (const char* sub : {"/spool", "/spool/tmp", "/cache", "/state", "/log", "/ppd", "/out"}) {
    mkdir((dir_ + sub).c_str(), 0755);
  }
  if (Socket().size() >= sizeof(sockaddr_un{}.sun_path)) {
    WriteFile(dir_ + "/log/error_log", "the socket path " + Socket() + " is too long for a local socket\n");
    return false;
  }
  WriteFile(dir_ + "/cupsd.conf", "Listen " + Socket() +
                                      "\n"
                                      "Browsing No\nWebInterface No\nLogLevel warn\nDefaultPolicy open\n"
                                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                      // Every operation for everyone: the test pauses and releases queues itself.
                                      "<Policy open>\n  JobPrivateAccess all\n  JobPrivateValues none\n"
                                      "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
                                      "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  // Backends of the test's own need a server folder of their own beside the system's programs.
  std::string serverBin;
  for (const CupsQueue& queue : queues) {
    if (queue.backend.empty()) continue;
    if (serverBin.empty()) {
      serverBin = "ServerBin " + dir_ + "/bin\n";
      mkdir((dir_ + "/bin").c_str(), 0755);
      mkdir((dir_ + "/bin/backend").c_str(), 0755);
      for (const char* sub : {"filter", "daemon", "notifier", "cgi-bin", "monitor", "driver"}) {
        symlink((std::string("/usr/lib/cups/") + sub).c_str(), (dir_ + "/bin/" + sub).c_str());
      }
    }
    const std::string script = dir_ + "/bin/backend/" + queue.name;
    WriteFile(script, queue.backend);
    chmod(script.c_str(), 0700);  // 0700: CUPS runs it as root, so it may write the queue's file
  }
  WriteFile(dir_ + "/cups-files.conf", "ServerRoot " + dir_ + "\nRequestRoot " + dir_ + "/spool\nTempDir " + dir_ +
                                           "/spool/tmp\nCacheDir " + dir_ + "/cache\nStateDir " + dir_ +
                                           "/state\nErrorLog " + dir_ + "/log/error_log\nAccessLog " + dir_ +
                                           "/log/access_log\nPageLog " + dir_ + "/log/page_log\nPrintcap " + dir_ +
                                           "/printcap\nFileDevice Yes\nSystemGroup root\n" + serverBin);
  std::string printers;
  for (const CupsQueue& queue : queues) {
    printers += (queue.name == defaultQueue ? "<DefaultPrinter " : "<Printer ") + queue.name + ">\n";
    printers +=
        (queue.backend.empty() ? "DeviceURI file://" : "DeviceURI " + queue.name + ":") + OutputOf(queue.name) + "\n";
    printers += std::string("State ") + (queue.stopped ? "Stopped" : "Idle") + "\n";
    if (!queue.message.empty()) printers += "StateMessage " + queue.message + "\n";
    printers += std::string("Accepting ") + (queue.accepting ? "Yes" : "No") + "\n";
    printers += "</Printer>\n";
    // The connector example's pass-through driver: the queue's file gets the document unchanged.
    WriteFile(dir_ + "/ppd/" + queue.name + ".ppd", ReadFile(CPTEST_PASS_THROUGH_PPD));
  }
  WriteFile(dir_ + "/printers.conf", printers);
  chmod((dir_ + "/printers.conf").c_str(), 0600);

  const std::string conf = dir_ + "/cupsd.conf";
  const std::string files = dir_ + "/cups-files.conf";
  std::vector<const char*> argv{kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
  if (posix_spawn(&pid_, kCupsd, nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
    pid_ = 0;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(Socket())) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int CupsDaemon::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string CupsDaemon::Log() const { return ReadFile(dir_ + "/log/error_log"); }

}  // namespace cptest
