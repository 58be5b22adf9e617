// A cupsd of the test's own: its configuration, spool, logs and socket in a folder of the test,
// queues that print into files there (a file: device behind a pass-through driver, so a queue's
// file holds the document byte for byte), started in the foreground and stopped by a signal.
#ifndef CPTEST_CUPS_DAEMON_H
#define CPTEST_CUPS_DAEMON_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace cptest {

struct CupsQueue {
  std::string name;
  bool stopped = false;   // the queue takes jobs but does not print them
  bool accepting = true;  // false: the queue refuses new jobs
  std::string message;    // the queue's state message, as an administrator leaves it
  // A backend of the test's own, as its shell script (run as root; its device URI is
  // "<queue name>:<OutputOf(queue)>"); "": the queue prints into its file.
  std::string backend;
};

// Why a cupsd of the test's own cannot run here ("" when it can): cupsd needs root to start.
std::string CupsdUnavailable();

class CupsDaemon {
 public:
  // Everything goes under `dir`, which must exist.
  explicit CupsDaemon(std::string dir);
  ~CupsDaemon();
  CupsDaemon(const CupsDaemon&) = delete;
  CupsDaemon& operator=(const CupsDaemon&) = delete;

  // Writes the configuration with `queues` (and `defaultQueue` as the server's default), starts
  // cupsd and waits until it answers on its socket. False (with the reason in Log()) otherwise.
  bool Start(const std::vector<CupsQueue>& queues, const std::string& defaultQueue);
  // SIGTERM, then its exit status (128 + signal when a signal ended it), -1 when not running.
  int Stop();

  // The local socket clients reach it on (what CUPS_SERVER names).
  std::string Socket() const { return dir_ + "/cups.sock"; }
  // The file a queue prints into.
  std::string OutputOf(const std::string& queue) const { return dir_ + "/out/" + queue; }
  std::string Log() const;

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace cptest

#endif
