// The local cloud print service as a child process of a test: started behind the cross build's
// emulator when there is one, its stderr kept in a file, ready once it has written its ready
// file, stopped by a signal with its exit status checked.
#ifndef CPTEST_LOCAL_SERVICE_PROCESS_H
#define CPTEST_LOCAL_SERVICE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace cptest {

class LocalServiceProcess {
 public:
  // `program` is the service's path; `dir` a folder for its stderr and ready files. A program of
  // the build machine (`onBuildMachine`: a script's interpreter) runs without the emulator.
  LocalServiceProcess(std::string program, std::string dir, bool onBuildMachine = false);
  ~LocalServiceProcess();  // kills it if a test left it running
  LocalServiceProcess(const LocalServiceProcess&) = delete;
  LocalServiceProcess& operator=(const LocalServiceProcess&) = delete;

  // Runs the service with `args` and a ready file. True once it listens (port() then says where);
  // false when it exited first (exitStatus() says how) or did not get ready in 20 seconds.
  bool Start(const std::vector<std::string>& args);
  // Start on a fixed port, which a test process of another build folder may still hold for a
  // moment: while the service says "Address already in use" it tries again, for 30 seconds.
  bool StartOnFixedPort(const std::vector<std::string>& args);
  // Sends `signo` and waits. The exit status (128 + signal when killed by one), or -1 when it did
  // not end within `timeout` or was not running.
  int Stop(int signo = SIGTERM, std::chrono::seconds timeout = std::chrono::seconds(15));

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  int exitStatus() const { return exitStatus_; }
  std::string Stderr() const;
  std::string ReadyFile() const { return dir_ + "/ready"; }

 private:
  std::string program_;
  std::string dir_;
  bool onBuildMachine_ = false;
  pid_t pid_ = 0;
  int port_ = 0;
  int exitStatus_ = -1;
};

}  // namespace cptest

#endif
