// The service's HTTP face: the password login, the token endpoint and the cloud print calls.
#ifndef CLOUDPRINT_LOCAL_SERVICE_API_H
#define CLOUDPRINT_LOCAL_SERVICE_API_H

#include <httplib.h>

#include "request_log.h"
#include "store.h"

namespace lsvc {

// Adds the routes, the JSON error answers and the per-request log line to `server`.
void InstallRoutes(httplib::Server& server, Store& store, RequestLog& log);

}  // namespace lsvc

#endif
