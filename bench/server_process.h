// The loopback service of the benchmarks, in a child process of its own: its memory and its
// threads are not the measured process's.
#ifndef CPBENCH_SERVER_PROCESS_H
#define CPBENCH_SERVER_PROCESS_H

#include <string>

namespace cpbench {

// The running server, started on first use (a fresh CA in CPBENCH_PKI_DIR each run) and stopped
// when the process exits. Exits the process with a message when it cannot start.
class ServerProcess {
 public:
  static ServerProcess& Get();
  // "https://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

 private:
  ServerProcess();
  int pid_ = -1;
  int keepAlive_ = -1;  // the write end of the server's standard input
  unsigned port_ = 0;
};

// The CA bundle the server's certificate chains to (what raw libcurl is given to trust).
std::string CaBundle();

}  // namespace cpbench

#endif
