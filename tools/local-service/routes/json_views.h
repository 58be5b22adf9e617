// How the cloud print calls and the console show a job, a printer and an armed scenario.
#ifndef CLOUDPRINT_LOCAL_SERVICE_JSON_VIEWS_H
#define CLOUDPRINT_LOCAL_SERVICE_JSON_VIEWS_H

#include <httplib.h>

#include <string>
#include <vector>

#include "state/inspector.h"
#include "state/scenarios.h"
#include "state/store.h"
#include "util/cjson_handles.h"

namespace lsvc {

// A job, with the address of its document as seen from `baseUrl`.
cJSON* JobJson(const Job& job, const std::string& baseUrl);
// Adds "jobs", a list of them, to `body`.
void AddJobs(cJSON* body, const std::vector<Job>& jobs, const std::string& baseUrl);
// The success answer with `message` and the result's "job", or the result's failure.
void SendJobResult(httplib::Response& res, const JobResult& result, const std::string& message,
                   const std::string& baseUrl);
// A printer as `search` lists it: id, names, owner and connection; the other views add to it.
cJSON* PrinterSummaryJson(const Printer& printer);
cJSON* ScenarioJson(const Scenario& scenario);
// An inspector row as the console's `view` (kInList, kInDetail or kInRun) shows it.
cJSON* InspectedJson(const InspectedRequest& r, unsigned view);

}  // namespace lsvc

#endif
