// What the service notes of the request being served, from its check to its log line: who sent
// it, what its check found, which scenarios fired on it. A request is served from its check to
// its log line on one worker thread, so each thread keeps its own.
#ifndef CLOUDPRINT_LOCAL_SERVICE_REQUEST_NOTE_H
#define CLOUDPRINT_LOCAL_SERVICE_REQUEST_NOTE_H

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "base/text.h"
#include "state/scenarios.h"
#include "state/signin.h"

namespace lsvc {

struct Call;  // a cloud print call (routes/calls.h); the note only points at it

struct RequestNote {
  std::string account;
  std::string kind;  // the kind of account, as the console lists it
  std::string text;
  bool quiet = false;          // neither logged nor listed: the console's own polling
  bool unlisted = false;       // logged, but not listed in the console: its page and files
  const Call* call = nullptr;  // the cloud print call, once its caller was let in
  Caller caller;
  SSL* endConnection = nullptr;  // the connection to end once the answer is out
  bool refused = false;          // answered already; the route only reads the (small) body
  bool endNow = false;           // refused for its body's framing: none of it is read
  bool early = false;            // refused before its sender was known: kept as a short row
  std::string scenario;          // the armed scenarios that fired on it, as the console marks them
  Fields fields;                 // its form fields, for the inspector (masked there)
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};
RequestNote& CurrentNote();

// True when the checks refused the request being served: its answer is set, and its route only
// reads its body, to keep the connection in step.
bool Refused();

// Notes a scenario that fired on the request being served, for its log line and the console.
void MarkScenario(const Scenario& scenario);

}  // namespace lsvc

#endif
