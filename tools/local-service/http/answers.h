// The answers every route gives the same way: JSON bodies, a failure's body and its log text,
// the phrase of a status, and the address a caller reached the service by.
#ifndef CLOUDPRINT_LOCAL_SERVICE_ANSWERS_H
#define CLOUDPRINT_LOCAL_SERVICE_ANSWERS_H

#include <httplib.h>

#include <string>

#include "util/cjson_handles.h"

namespace lsvc {

using cloudprint::Owned;

void SendJson(httplib::Response& res, int status, const Owned<cJSON>& body);
// {"success":true}, with "message" when there is one: what a call adds its answer to.
Owned<cJSON> Success(const std::string& message);
// {"success":false,"message":...} with `status`; the message also goes into the log line.
void SendFailure(httplib::Response& res, int status, const std::string& message);
// The reason phrase of `status`, or "Request failed" for one the service does not give.
const char* StatusText(int status);
// Where the caller reaches this service, so a job's file address works from where it asked.
std::string BaseUrl(const httplib::Request& req);

}  // namespace lsvc

#endif
