// What every request passes through, whatever its route: its checks before any body is read, the
// JSON answers to errors no route gave, the service log's line, the console's list of recent
// requests and the inspector's row. What the checks are is the routes' to say.
#ifndef CLOUDPRINT_LOCAL_SERVICE_MIDDLEWARE_H
#define CLOUDPRINT_LOCAL_SERVICE_MIDDLEWARE_H

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/service_log.h"
#include "http/body.h"
#include "http/recent_requests.h"
#include "state/inspector.h"
#include "state/scenarios.h"

namespace lsvc {

// Decides, from its headers alone, whether a request may go on: false when it was answered
// (refused) already. Runs before any body is read.
using RequestGate = std::function<bool(const httplib::Request&, httplib::Response&)>;
// The most body bytes a request may send.
using BodyLimit = std::function<std::size_t(const httplib::Request&)>;

// What the routes tell the middleware of a request.
struct Admission {
  RequestGate admit;                                         // the checks every request passes
  BodyLimit bodyLimit;                                       // what a route reads at most
  std::function<std::string(const httplib::Request&)> name;  // its name in the inspector
};

// Serves a route with its body: read here, for a POST, up to the request's limit. Both verbs:
// a client's kept-alive handle turns a call without fields into a GET or into a POST with an
// empty body depending on what it sent before.
using BodyHandler = std::function<void(const httplib::Request&, const Body&, httplib::Response&)>;
void Route(httplib::Server& server, const std::string& pattern, const BodyLimit& limit, const BodyHandler& handler);

void InstallMiddleware(httplib::Server& server, Admission admission, Scenarios& scenarios, ServiceLog& log,
                       RecentRequests& recent, Inspector& inspector);

}  // namespace lsvc

#endif
