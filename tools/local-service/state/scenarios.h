// Faults on demand: scenarios a person arms in the console (or a script through its API, or a
// start option), each of which makes the service misbehave in one way a connector must survive,
// for the next N matching calls or until it is disarmed. Kept in memory only: a restart starts
// with none armed, so a forgotten scenario never outlives the run it was meant for. One lock;
// any worker thread may call in.
#ifndef CLOUDPRINT_LOCAL_SERVICE_SCENARIOS_H
#define CLOUDPRINT_LOCAL_SERVICE_SCENARIOS_H

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/idle_closer.h"
#include "state/signin.h"

namespace lsvc {

struct Scenario {
  int id = 0;
  std::string kind;   // one of the kinds in kScenarioKinds (scenarios.cpp)
  std::string call;   // the call it fires on ("search", ..., "download", "login", "token"), "" for any
  int remaining = 0;  // firings left; -1 while armed until disarmed (a standing scenario)
  int fired = 0;
  int status = 0;        // "status": the answer's HTTP status
  std::string body;      // "status": the answer's body
  double seconds = 0;    // "delay": how long the answer waits
  long long cutAt = -1;  // "drop": the body bytes sent before the connection ends; -1 after the header
  std::string printer;   // "printer-gone": the printer's id
  std::string job;       // "drop", "not-pdf", "status", "delay": only this job's download; "" any
  std::string account;   // "revoke": the account whose refresh token is revoked
  std::string Describe() const;
};

class Scenarios {
 public:
  // Bounds on what a console user (or a script gone wrong) can make it hold.
  static constexpr std::size_t kMaxArmed = 100;
  static constexpr std::size_t kMaxSpecBytes = 16 * 1024;

  // `calls`: the names a scenario's "call" may take (the routes know them).
  Scenarios(SignIns& signIns, std::vector<std::string> calls) : signIns_(signIns), calls_(std::move(calls)) {}

  // Arms the scenario a form-encoded text describes ("kind=status&call=fetch&count=2&status=503&body=...").
  // False with the reason when it names an unknown kind or field or a value out of range.
  bool Arm(const std::string& spec, Scenario& armed, std::string& error);
  // Disarms it (and undoes what it still holds: a revoked refresh token is valid again). False
  // when no such scenario is armed.
  bool Disarm(int id);
  std::vector<Scenario> Armed() const;

  // Takes one firing of the oldest armed scenario of `kind` that matches `call` and `job`, and
  // returns it; nothing when none matches. A scenario whose firings are spent is disarmed.
  std::optional<Scenario> Take(const std::string& kind, const std::string& call, const std::string& job = "");
  // Whether a standing "printer-gone" hides this printer; counts a firing when it does.
  bool PrinterGone(const std::string& printerId);
  // The connection's request came in / its answer is out. With "idle-close" armed, a connection
  // whose answer is out is shut down once idle for its seconds; returns that scenario then.
  void ConnectionBusy(int fd);
  std::optional<Scenario> ConnectionIdle(int fd);

 private:
  SignIns& signIns_;
  const std::vector<std::string> calls_;
  mutable std::mutex mutex_;
  int nextId_ = 1;
  std::vector<Scenario> armed_;
  IdleCloser closer_;
};

}  // namespace lsvc

#endif
