/*
 * Runs a private cupsd through the cupsd-run script. Start() makes a fresh run folder, fills it
 * with backends, PPD files and printers.conf, spawns the script and polls the socket until
 * something accepts. Stop() ends the process and deletes the run folder, while logs and output
 * files stay in the test's folder, so Log() still works afterwards. pid_ and run_ carry the state
 * between calls: zero and empty mean nothing is running and nothing is left to remove.
 */
#include "support/cups_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace cptest {

namespace {

const char kCupsd[] = "/usr/sbin/cupsd";
const char kBash[] = "/bin/bash";
constexpr std::chrono::seconds kStartBound{20};
constexpr std::chrono::seconds kStopBound{20};

bool Answers(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and at most one byte less than its size is copied, so the path stays
  // terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Waits for `pid` to end, at most `bound`; its wait status, or -1 when it is still running.
int WaitBounded(pid_t pid, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    // The child is checked before the deadline, so one that has already ended is reaped even with
    // a bound of zero.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string CupsdUnavailable() {
  if (geteuid() != 0) return "cupsd must start as root (it runs its filters as lp); run the suite as root";
  if (access(kCupsd, X_OK) != 0) return std::string(kCupsd) + " is not installed (Debian's cups-daemon)";
  return "";
}

CupsDaemon::CupsDaemon(std::string dir, std::string runParent)
    : dir_(std::move(dir)), runParent_(std::move(runParent)) {}

CupsDaemon::~CupsDaemon() { Stop(); }

bool CupsDaemon::Start(const std::vector<CupsQueue>& queues, const std::string& defaultQueue) {
  mkdir((dir_ + "/log").c_str(), 0755);
  mkdir((dir_ + "/out").c_str(), 0755);
  const std::string startLog = dir_ + "/log/cupsd-run.log";
  std::string pattern = runParent_ + "/cptest-cupsd.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards. run_ is
  // set only on success, which keeps RemoveRunDir() from touching a folder that was never made.
  if (mkdtemp(pattern.data()) == nullptr) {
    WriteFile(startLog, "cannot make a run folder in " + runParent_ + ": " + std::strerror(errno) + "\n");
    return false;
  }
  run_ = pattern;

  // A queue's own backend goes where cupsd-run keeps the backends of its caller.
  for (const CupsQueue& queue : queues) {
    if (queue.backend.empty()) continue;
    // Repeated for each queue with a backend; from the second on, mkdir fails because the folder
    // exists, and that is ignored.
    mkdir((run_ + "/bin").c_str(), 0755);
    mkdir((run_ + "/bin/backend").c_str(), 0755);
    const std::string script = run_ + "/bin/backend/" + queue.name;
    WriteFile(script, queue.backend);
    chmod(script.c_str(), 0700);  // 0700: CUPS runs it as root, so it may write the queue's file
  }

  // A queue's own driver goes where cupsd-run looks for one before it installs the pass-through.
  for (const auto& [queue, ppd] : ppds_) {
    mkdir((run_ + "/ppd").c_str(), 0755);
    WriteFile(run_ + "/ppd/" + queue + ".ppd", ReadFile(ppd));
  }

  std::string printers;
  for (const CupsQueue& queue : queues) {
    printers += (queue.name == defaultQueue ? "<DefaultPrinter " : "<Printer ") + queue.name + ">\n";
    // cupsd itself (as root) opens a file: device, and runs a backend of mode 0700 as root, so
    // the output may stay in the test's folder.
    printers +=
        (queue.backend.empty() ? "DeviceURI file://" : "DeviceURI " + queue.name + ":") + OutputOf(queue.name) + "\n";
    printers += std::string("State ") + (queue.stopped ? "Stopped" : "Idle") + "\n";
    if (!queue.message.empty()) printers += "StateMessage " + queue.message + "\n";
    printers += std::string("Accepting ") + (queue.accepting ? "Yes" : "No") + "\n";
    printers += "</Printer>\n";
  }
  WriteFile(run_ + "/printers.conf", printers);

  const std::string logDir = dir_ + "/log";
  // posix_spawn needs the closing null pointer. The array only borrows its strings, so run_ and
  // logDir must stay unchanged until the call returns.
  std::vector<const char*> argv{kBash, CPTEST_CUPSD_RUN, run_.c_str(), logDir.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, startLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to come after the open: file actions run in order, and standard error is to join the log,
  // not the old standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = posix_spawn(&pid_, kBash, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // A failed spawn may leave any value in pid_, and Stop() would signal it. The error comes as
    // the return value, hence strerror(spawned) and not errno.
    pid_ = 0;
    WriteFile(startLog, std::string("cannot start ") + CPTEST_CUPSD_RUN + ": " + std::strerror(spawned) + "\n");
    RemoveRunDir();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(Socket())) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be reused; clearing it keeps Stop() from
      // signalling a stranger.
      pid_ = 0;
      RemoveRunDir();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

int CupsDaemon::Stop() {
  // Also reached from the destructor after an earlier Stop(), where it changes nothing.
  if (pid_ <= 0) {
    RemoveRunDir();
    return -1;
  }
  kill(pid_, SIGTERM);
  int status = WaitBounded(pid_, kStopBound);
  if (status == -1) {
    kill(pid_, SIGKILL);
    status = WaitBounded(pid_, kStopBound);
  }
  pid_ = 0;
  RemoveRunDir();
  // An exit status of 0 gives 0; an end by SIGKILL, signal 9, gives 128 + 9 = 137. A process that
  // outlasted both waits gives -1.
  if (status != -1 && WIFEXITED(status)) return WEXITSTATUS(status);
  return status != -1 && WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void CupsDaemon::RemoveRunDir() {
  if (run_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports failures without throwing them, which matters because the
  // destructor comes through here.
  std::filesystem::remove_all(run_, ignored);
  run_.clear();
}

std::string CupsDaemon::Log() const {
  std::string log;
  // Either file may be absent, for example when the start failed before cupsd wrote its own log,
  // so each is checked before it is read.
  if (FileExists(dir_ + "/log/cupsd-run.log")) log += ReadFile(dir_ + "/log/cupsd-run.log");
  if (FileExists(dir_ + "/log/error_log")) log += ReadFile(dir_ + "/log/error_log");
  return log;
}

}  // namespace cptest
