/*
 * Runs a program as a child process with its stderr sent to a file, and learns its port from a
 * ready file. Start polls until that file appears, the child exits or 20 seconds pass; Stop
 * signals the child and reaps it. Both keep pid_ at 0 once no child is left to reap, so a later
 * Stop cannot signal a reused pid. Stop a running child before the next Start, which overwrites
 * pid_.
 */
#include "support/local_service_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "support/test_env.h"

extern char** environ;

namespace cptest {
namespace {
// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }
}  // namespace

LocalServiceProcess::LocalServiceProcess(std::string program, std::string dir, bool onBuildMachine)
    : program_(std::move(program)), dir_(std::move(dir)), onBuildMachine_(onBuildMachine) {}

LocalServiceProcess::~LocalServiceProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

std::string LocalServiceProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool LocalServiceProcess::Start(const std::vector<std::string>& args) {
  // A killed service could not remove its ready file; its port is not the next one's.
  std::remove(ReadyFile().c_str());
  std::vector<std::string> command{program_};
  command.insert(command.end(), args.begin(), args.end());
  command.push_back("--ready-file");
  command.push_back(ReadyFile());
  if (!onBuildMachine_) command = CommandLine(command);
  std::vector<char*> argv;
  // These pointers lead into the strings of `command`, which must stay unchanged until the spawn.
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  exitStatus_ = -1;
  if (spawned != 0) {
    pid_ = 0;
    // Goes where the child's own stderr would, so Stderr() explains this failure too.
    WriteFile(dir_ + "/stderr", "cannot run " + program_ + ": " + std::strerror(spawned) + "\n");
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (FileExists(ReadyFile())) {
      port_ = std::stoi(ReadFile(ReadyFile()));
      return true;
    }
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = 0;
      exitStatus_ = StatusOf(wstatus);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop(SIGKILL);
  return false;
}

bool LocalServiceProcess::StartOnFixedPort(const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Start(args)) {
    // Each spawn truncates the stderr file, so the text found here is from the latest attempt. Any
    // other failure ends the retries at once.
    if (Stderr().find("Address already in use") == std::string::npos || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

int LocalServiceProcess::Stop(int signo, std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, signo);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the wait can block. exitStatus_ keeps its earlier value on
      // this path.
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      pid_ = 0;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = 0;
  exitStatus_ = StatusOf(wstatus);
  return exitStatus_;
}

}  // namespace cptest
