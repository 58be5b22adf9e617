/*
 * Runs the benchmark server as a child process, learns its port from what it prints, and builds
 * URLs from that. Get starts it on first use; the destructor stops and reaps it at exit.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cpbench {

ServerProcess& ServerProcess::Get() {
  static ServerProcess server;
  return server;
}

ServerProcess::ServerProcess() {
  int input[2];
  int output[2];
  // dup2 clears close-on-exec on its copies, so the server inherits just its standard input and
  // output from these pipes.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    execl(CPBENCH_SERVER, CPBENCH_SERVER, CPBENCH_PKI_DIR, static_cast<char*>(nullptr));
    std::perror(CPBENCH_SERVER);
    _exit(127);
  }
  // With output[1] still open here, a child that died early would leave fscanf waiting instead of
  // seeing end of file.
  close(input[0]);
  close(output[1]);
  keepAlive_ = input[1];
  FILE* announced = fdopen(output[0], "r");
  if (pid_ < 0 || announced == nullptr || std::fscanf(announced, "%u", &port_) != 1) {
    std::fprintf(stderr, "the benchmark server did not start\n");
    std::exit(1);
  }
  std::fclose(announced);
}

ServerProcess::~ServerProcess() {
  close(keepAlive_);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string ServerProcess::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string CaBundle() { return std::string(CPBENCH_PKI_DIR) + "/ca.pem"; }

}  // namespace cpbench
