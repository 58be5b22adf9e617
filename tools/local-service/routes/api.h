// The service's HTTP face: the password login, the token endpoint and the cloud print calls, and
// what every request passes through: its sender is checked, and its size, before its body is
// read, so a caller who may not use a call costs no more than its headers.
#ifndef CLOUDPRINT_LOCAL_SERVICE_API_H
#define CLOUDPRINT_LOCAL_SERVICE_API_H

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/request_log.h"
#include "base/text.h"
#include "http/recent_requests.h"
#include "state/inspector.h"
#include "state/scenarios.h"
#include "state/signin.h"
#include "state/store.h"
#include "util/cjson_handles.h"

namespace lsvc {

using cloudprint::Owned;

struct Call;

// What the log line of the request being served says beyond the request itself, and what its
// check found. A request is served from its check to its log line on one worker thread, so each
// thread keeps its own.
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

// The most bytes of a request body that no call needs more than (a login form, a status report).
inline constexpr std::size_t kSmallBodyBytes = 64 * 1024;
// A submit's body: the document, and room for the other fields and the multipart framing.
inline constexpr std::size_t kSubmitBodyBytes = kMaxDocumentBytes + 64 * 1024;

// Decides, from its headers alone, whether a request may go on: false when it was answered
// (refused) already. Runs before any body is read.
using RequestGate = std::function<bool(const httplib::Request&, httplib::Response&)>;

// Adds the routes, the checks before a body is read, the JSON error answers, the per-request
// log line and the console's list of recent requests to `server`. `consoleGate` checks the
// console's requests.
void InstallRoutes(httplib::Server& server, Store& store, SignIns& signIns, Scenarios& scenarios, RequestLog& log,
                   RecentRequests& recent, Inspector& inspector, RequestGate consoleGate);
// How the console and the API show an armed scenario.
cJSON* ScenarioJson(const Scenario& scenario);

// True when the checks refused the request being served: its answer is set, and its route only
// reads its body, to keep the connection in step.
bool Refused();

// From now on a body being read is cut off, so a stop does not wait for a slow upload.
void StopReadingBodies();

// A request body, read by the call it is for.
struct Body {
  bool multipart = false;
  std::string text;                               // a body that is not multipart
  std::vector<httplib::MultipartFormData> parts;  // a multipart body's parts
  const httplib::MultipartFormData* Part(const std::string& name) const;
};
// Reads at most `limit` bytes of body. 0, or the status to answer with (413 too long, 400 cut
// off); the connection then ends after the answer.
int ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit, Body& body);
// The answer is the connection's last: what the client sent beyond the headers is not read.
void EndAfterAnswer(const httplib::Request& req, httplib::Response& res);

void SendJson(httplib::Response& res, int status, const Owned<cJSON>& body);
// {"success":false,"message":...} with `status`; the message also goes into the log line.
void SendFailure(httplib::Response& res, int status, const std::string& message);
// A job as the cloud print calls and the console show it.
cJSON* JobJson(const Job& job, const std::string& baseUrl);
std::string BaseUrl(const httplib::Request& req);
// The whole file at `path`, or nothing when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content);

}  // namespace lsvc

#endif
