// The service's HTTP face: the password login, the token endpoint and the cloud print calls.
#ifndef CLOUDPRINT_LOCAL_SERVICE_API_H
#define CLOUDPRINT_LOCAL_SERVICE_API_H

#include <httplib.h>

#include <string>

#include "recent_requests.h"
#include "request_log.h"
#include "store.h"
#include "util/cjson_handles.h"

namespace lsvc {

using cloudprint::Owned;

// What the log line of the request being served says beyond the request itself. A request is
// served from start to log line on one worker thread, so each thread keeps its own.
struct RequestNote {
  std::string account;
  std::string kind;  // the kind of account, as the console lists it
  std::string text;
  bool quiet = false;     // neither logged nor listed: the console's own polling
  bool unlisted = false;  // logged, but not listed in the console: its page and files
};
RequestNote& CurrentNote();

// Adds the routes, the JSON error answers, the per-request log line and the console's list of
// recent requests to `server`.
void InstallRoutes(httplib::Server& server, Store& store, RequestLog& log, RecentRequests& recent);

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
