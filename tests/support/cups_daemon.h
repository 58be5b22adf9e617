// A cupsd of the test's own, started the one way the demo starts its own too
// (scripts/lib/cupsd-run and its configuration templates): its spool, state and programs in a run
// folder of its own under /tmp, which CUPS's user lp can reach wherever the build folder is; its
// logs and the queues' output files in the test's own folder. Its queues print into files (a
// file: device behind the connector example's pass-through driver, so a queue's file holds the
// document byte for byte). Started in the foreground and stopped by a signal.
#ifndef CPTEST_CUPS_DAEMON_H
#define CPTEST_CUPS_DAEMON_H

#include <sys/types.h>

#include <string>
#include <utility>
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
  // The logs and output files go under `dir`, which must exist; the run folder is made in
  // `runParent` (a folder every user may enter, unless a test means otherwise).
  explicit CupsDaemon(std::string dir, std::string runParent = "/tmp");
  ~CupsDaemon();
  CupsDaemon(const CupsDaemon&) = delete;
  CupsDaemon& operator=(const CupsDaemon&) = delete;

  // Drives `queue` with the PPD file at `path` rather than the pass-through driver; before Start.
  void UsePpd(const std::string& queue, const std::string& path) { ppds_.emplace_back(queue, path); }

  // Writes the queues (and `defaultQueue` as the server's default), starts cupsd and waits until
  // it answers on its socket. False (with the reason in Log()) otherwise.
  bool Start(const std::vector<CupsQueue>& queues, const std::string& defaultQueue);
  // SIGTERM, then its exit status (128 + signal when a signal ended it), -1 when not running.
  // The run folder goes with it.
  int Stop();

  // The local socket clients reach it on (what CUPS_SERVER names), once started.
  std::string Socket() const { return run_ + "/cups.sock"; }
  // The run folder (empty when not started).
  const std::string& RunDir() const { return run_; }
  // The file a queue prints into.
  std::string OutputOf(const std::string& queue) const { return dir_ + "/out/" + queue; }
  // What the start said, then cupsd's error log.
  std::string Log() const;

 private:
  void RemoveRunDir();

  std::string dir_;
  std::string runParent_;
  std::string run_;
  pid_t pid_ = 0;
  std::vector<std::pair<std::string, std::string>> ppds_;  // queue, PPD file
};

}  // namespace cptest

#endif
