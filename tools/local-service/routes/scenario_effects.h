// The armed scenarios applied to a call: a chosen answer instead of the call's own, a late one, a
// replaced document, a connection that drops. Which one fires is the scenarios' to say.
#ifndef CLOUDPRINT_LOCAL_SERVICE_SCENARIO_EFFECTS_H
#define CLOUDPRINT_LOCAL_SERVICE_SCENARIO_EFFECTS_H

#include <httplib.h>

#include <functional>
#include <string>

#include "state/scenarios.h"

namespace lsvc {

// Serves `call` (on `job`, for a download) through `serve`, as the armed scenarios for it have it.
void WithScenarios(const httplib::Request& req, httplib::Response& res, Scenarios& scenarios, const std::string& call,
                   const std::string& job, const std::function<void()>& serve);

}  // namespace lsvc

#endif
