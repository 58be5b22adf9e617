/*
 * Builds the cJSON objects that answers carry for printers, jobs, scenarios and inspected
 * requests. Jobs and inspected requests are written by walking field tables whose rows hold a JSON
 * name and a pointer to member, so their output follows the table's order. The builders return a
 * bare pointer that the caller must attach to a parent or delete; SendJobResult hangs its job on
 * an owned body and sends it.
 */
#include "routes/json_views.h"

#include <cjson/cJSON.h>

#include "http/answers.h"
#include "routes/paths.h"
#include "state/print_formats.h"

namespace lsvc {

cJSON* PrinterSummaryJson(const Printer& printer) {
  cJSON* p = cJSON_CreateObject();
  cJSON_AddStringToObject(p, "id", printer.id.c_str());
  cJSON_AddStringToObject(p, "name", printer.name.c_str());
  cJSON_AddStringToObject(p, "displayName", printer.name.c_str());
  cJSON_AddStringToObject(p, "ownerId", printer.owner.c_str());
  // A constant: it does not depend on when the printer was last seen.
  cJSON_AddStringToObject(p, "connectionStatus", "ONLINE");
  return p;
}

cJSON* JobJson(const Job& job, const std::string& baseUrl) {
  cJSON* j = cJSON_CreateObject();
  for (const JobField& field : JobFields()) {
    switch (field.kind) {
      case JobField::Kind::kText:
        // An empty text is left out only if its row says so; otherwise it is sent as "".
        if (!(field.omitWhenEmpty && (job.*field.text).empty())) {
          cJSON_AddStringToObject(j, field.json, (job.*field.text).c_str());
        }
        break;
      case JobField::Kind::kNumber:
        // JSON numbers are doubles here, so integers stay exact only up to 2^53.
        cJSON_AddNumberToObject(j, field.json, static_cast<double>(job.*field.number));
        break;
      case JobField::Kind::kStatus:
        cJSON_AddStringToObject(j, field.json, JobStatusName(job.status));
        break;
    }
  }
  // Not stored: every document is a PDF, fetched from this service.
  cJSON_AddStringToObject(j, "contentType", "application/pdf");
  cJSON_AddStringToObject(j, "fileUrl", (baseUrl + paths::kDownload + job.id).c_str());
  // A null result leaves "ticket" out; otherwise the job object takes ownership of it.
  if (cJSON* ticket = DocumentJson(job.ticket)) cJSON_AddItemToObject(j, "ticket", ticket);
  return j;
}

void AddJobs(cJSON* body, const std::vector<Job>& jobs, const std::string& baseUrl) {
  // With no jobs the body still gets an empty "jobs" array.
  cJSON* list = cJSON_AddArrayToObject(body, "jobs");
  for (const Job& job : jobs) cJSON_AddItemToArray(list, JobJson(job, baseUrl));
}

void SendJobResult(httplib::Response& res, const JobResult& result, const std::string& message,
                   const std::string& baseUrl) {
  // On failure the result's own message is sent, and neither `message` nor `result.job` is used.
  if (result.status != 200) return SendFailure(res, result.status, result.message);
  Owned<cJSON> body = Success(message);
  cJSON_AddItemToObject(body.get(), "job", JobJson(result.job, baseUrl));
  SendJson(res, 200, body);
}

cJSON* ScenarioJson(const Scenario& scenario) {
  cJSON* j = cJSON_CreateObject();
  cJSON_AddNumberToObject(j, "id", scenario.id);
  cJSON_AddStringToObject(j, "kind", scenario.kind.c_str());
  cJSON_AddStringToObject(j, "call", scenario.call.c_str());
  cJSON_AddStringToObject(j, "description", scenario.Describe().c_str());
  cJSON_AddNumberToObject(j, "remaining", scenario.remaining);
  cJSON_AddNumberToObject(j, "fired", scenario.fired);
  return j;
}

cJSON* InspectedJson(const InspectedRequest& r, unsigned view) {
  cJSON* j = cJSON_CreateObject();
  for (const RequestField& field : RequestFields()) {
    // Views are bits: a row with views 3 is skipped for view 4 (3 & 4 = 0) and kept for view 2.
    if ((field.views & view) == 0) continue;
    // A row without a text member must have its number member set, as that is read next.
    if (field.text != nullptr) {
      cJSON_AddStringToObject(j, field.json, (r.*field.text).c_str());
    } else {
      cJSON_AddNumberToObject(j, field.json, static_cast<double>(r.*field.number));
    }
  }
  return j;
}

}  // namespace lsvc
