// The service's HTTP face: the password login, the token endpoint and the cloud print calls
// routed, and the checks every request passes before its body is read (its sender, its size), so
// a caller who may not use a call costs no more than its headers.
#ifndef CLOUDPRINT_LOCAL_SERVICE_API_H
#define CLOUDPRINT_LOCAL_SERVICE_API_H

#include <httplib.h>

#include "base/service_log.h"
#include "http/answers.h"
#include "http/body.h"
#include "http/middleware.h"
#include "http/recent_requests.h"
#include "http/request_note.h"
#include "routes/json_views.h"
#include "state/inspector.h"
#include "state/scenarios.h"
#include "state/signin.h"
#include "state/store.h"

namespace lsvc {

// Adds the routes, the checks before a body is read, the JSON error answers, the per-request
// log line and the console's list of recent requests to `server`. `consoleGate` checks the
// console's requests.
void InstallRoutes(httplib::Server& server, Store& store, SignIns& signIns, Scenarios& scenarios, ServiceLog& log,
                   RecentRequests& recent, Inspector& inspector, RequestGate consoleGate);

}  // namespace lsvc

#endif
