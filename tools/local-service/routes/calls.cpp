/*
 * Answers the cloud print calls, the password login and the token endpoint. One table ties a
 * call's name to its limits and its handler; FindCall looks a path up there, both when a request
 * is admitted on its headers and when it is served. Admission leaves the call and its caller in
 * the request's note, and ServeCall depends on finding them there before it runs the handler.
 * Handlers turn form fields into store operations and the store's results into replies.
 */
#include "routes/calls.h"

#include <cjson/cJSON.h>

#include <optional>

#include "base/text.h"
#include "http/answers.h"
#include "http/request_note.h"
#include "routes/json_views.h"
#include "routes/paths.h"
#include "routes/printers_api.h"
#include "routes/scenario_effects.h"
#include "state/print_formats.h"

namespace lsvc {
namespace {

// A printer that a scenario has made disappear is left out of the answer only; the store still has
// it. The array belongs to the body, so it is not freed separately.
void Search(const Context& c, httplib::Response& res) {
  Owned<cJSON> body = Success("");
  cJSON* list = cJSON_AddArrayToObject(body.get(), "printers");
  for (const Printer& printer : c.store.PrintersOf(c.caller.email)) {
    if (c.scenarios.PrinterGone(printer.id)) continue;
    cJSON_AddItemToArray(list, PrinterSummaryJson(printer));
  }
  SendJson(res, 200, body);
}

// Both job lists share this path and differ only in the store query: Fetch when queuedOnly is set,
// Jobs otherwise. The store's refusal is passed on with its own status.
void ListJobs(const Context& c, httplib::Response& res, bool queuedOnly) {
  std::vector<Job> jobs;
  const std::string printerId = c.form.Get("printerid");
  const JobResult result =
      queuedOnly ? c.store.Fetch(c.caller.email, printerId, jobs) : c.store.Jobs(c.caller.email, printerId, jobs);
  if (result.status != 200) return SendFailure(res, result.status, result.message);
  Owned<cJSON> body = Success("");
  AddJobs(body.get(), jobs, BaseUrl(c.req));
  SendJson(res, 200, body);
}

void Fetch(const Context& c, httplib::Response& res) { ListJobs(c, res, true); }
void JobsOf(const Context& c, httplib::Response& res) { ListJobs(c, res, false); }

void Control(const Context& c, httplib::Response& res) {
  const JobResult result =
      c.store.Control(c.caller.email, c.form.Get("jobid"), c.form.Get("status"), c.form.Get("message"));
  SendJobResult(res, result, "Print job updated.", BaseUrl(c.req));
}

// The document's type, encoding and ticket are checked before the store is called, so a refusal
// here leaves no job behind. A missing contentType passes as PDF.
void Submit(const Context& c, httplib::Response& res) {
  const std::string contentType = c.form.Get("contentType");
  if (!contentType.empty() && contentType != "application/pdf") {
    return SendFailure(res, 400, "Only application/pdf documents can be submitted");
  }
  std::string content = c.form.Get("content");
  // A multipart form carries the document's bytes as they are; in any other form they arrive as
  // Base64 text and must be decoded first.
  if (!c.form.multipart()) {
    std::optional<std::string> decoded = DecodeBase64(content);
    if (!decoded) return SendFailure(res, 400, "content is not Base64");
    content = std::move(*decoded);
  }
  const std::string ticket = c.form.Get("ticket");
  if (const FormatCheck check = CheckTicket(ticket); !check.ok()) return SendFailure(res, check.status, check.message);
  const JobResult result =
      c.store.Submit(c.caller.email, c.form.Get("printerid"), c.form.Get("title"), std::move(content), ticket);
  SendJobResult(res, result, "Print job added.", BaseUrl(c.req));
}

// The order matters: Store::Download is given the caller's e-mail, while ReadDocument gets nothing
// but the job id and so cannot tell who is asking.
void Download(const Context& c, httplib::Response& res) {
  const JobResult result = c.store.Download(c.caller.email, c.argument);
  if (result.status != 200) return SendFailure(res, result.status, result.message);
  std::string content;
  if (!c.store.ReadDocument(result.job.id, content)) {
    return SendFailure(res, 500, "The job's document is missing from the state folder");
  }
  res.set_content(content, "application/pdf");
}

// A call served outside this file (printers_api.h), given the request's fields and its caller.
template <void (*Handler)(const CallInput&, httplib::Response&)>
void Served(const Context& c, httplib::Response& res) {
  // The field reader holds a reference to the context, so a handler may use it only until it
  // returns.
  Handler(CallInput{[&c](const std::string& name) { return c.form.Get(name); }, c.store, c.caller}, res);
}

// The one place a call is added.
const Call kCalls[] = {
    {"search", false, true, true, kSmallBodyBytes, Search},
    {"fetch", false, true, true, kSmallBodyBytes, Fetch},
    {"control", false, true, true, kSmallBodyBytes, Control},
    {"submit", false, true, true, kSubmitBodyBytes, Submit},
    {"jobs", false, true, true, kSmallBodyBytes, JobsOf},
    {"download", true, false, true, kSmallBodyBytes, Download},
    {"register", false, true, false, kPrinterBodyBytes, Served<RegisterPrinter>},
    {"update", false, true, false, kPrinterBodyBytes, Served<UpdatePrinter>},
    {"delete", false, true, false, kSmallBodyBytes, Served<DeletePrinter>},
    {"list", false, true, false, kSmallBodyBytes, Served<ListPrinters>},
    {"printer", false, true, false, kSmallBodyBytes, Served<ShowPrinter>},
};

}  // namespace

// Splits what follows the prefix at its first slash: "download/3fa" gives the name "download" and
// the argument "3fa". A slash must be there exactly when the call takes a job id, so "fetch/" and
// "download" are both refused. The argument may have been set even when the result is null.
const Call* FindCall(const std::string& path, std::string& argument) {
  if (path.rfind(paths::kCalls, 0) != 0) return nullptr;
  // sizeof counts the array's closing NUL, hence the 1 taken off; this works only while kCalls is
  // an array and not a pointer.
  const std::string rest = path.substr(sizeof paths::kCalls - 1);
  const std::size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  argument = slash == std::string::npos ? "" : rest.substr(slash + 1);
  for (const Call& call : kCalls) {
    if (name != call.name) continue;
    if (call.takesJobId != (slash != std::string::npos)) return nullptr;
    // Lower-case hex digits alone also rule out a second slash and dots, so "download/12/34" finds
    // no call.
    if (call.takesJobId && (argument.empty() || argument.find_first_not_of("0123456789abcdef") != std::string::npos)) {
      return nullptr;
    }
    return &call;
  }
  return nullptr;
}

// Login and token are added by hand because they have routes of their own and no entry in the
// table.
std::vector<std::string> ScenarioCallNames() {
  std::vector<std::string> names;
  for (const Call& call : kCalls) {
    if (call.namedByScenarios) names.push_back(call.name);
  }
  names.push_back(kLoginName);
  names.push_back(kTokenName);
  return names;
}

// A wrong service and a wrong password get the same 403 answer; which one it was goes into the
// request's note alone. The service is compared first, so no sign-in is tried for another one.
void Login(const Form& form, httplib::Response& res, SignIns& signIns) {
  const std::string email = form.Get("Email");
  CurrentNote().account = email;
  CurrentNote().kind = "password";
  std::optional<LoginTokens> tokens;
  if (form.Get("service") != "cloudprint") {
    CurrentNote().text = "service is not cloudprint";
  } else {
    tokens = signIns.Login(email, form.Get("Passwd"));
    if (!tokens) CurrentNote().text = "bad e-mail address or password";
  }
  if (!tokens) {
    res.status = 403;
    res.set_content("Error=BadAuthentication\n", "text/plain");
    return;
  }
  res.set_content("SID=" + tokens->sid + "\nLSID=" + tokens->lsid + "\nAuth=" + tokens->auth + "\n", "text/plain");
}

// The grant's own status becomes the reply's, and a refusal's error code is noted as well.
void TokenGrant(const Form& form, httplib::Response& res, SignIns& signIns) {
  const Grant grant = signIns.Token(form.Get("grant_type"), form.Get("client_id"), form.Get("client_secret"),
                                    form.Get("refresh_token"));
  CurrentNote().account = grant.email;
  CurrentNote().kind = "OAuth";
  Owned<cJSON> body(cJSON_CreateObject());
  if (grant.status == 200) {
    cJSON_AddStringToObject(body.get(), "access_token", grant.accessToken.c_str());
    cJSON_AddNumberToObject(body.get(), "expires_in", static_cast<double>(grant.expiresIn));
    cJSON_AddStringToObject(body.get(), "token_type", "Bearer");
  } else {
    cJSON_AddStringToObject(body.get(), "error", grant.error.c_str());
    cJSON_AddStringToObject(body.get(), "error_description", grant.description.c_str());
    CurrentNote().text = grant.error;
  }
  // Keeps caches from storing a reply that may hold an access token.
  res.set_header("Cache-Control", "no-store");
  SendJson(res, grant.status, body);
}

void ServeCall(const httplib::Request& req, const Body& body, httplib::Response& res, Store& store, SignIns& signIns,
               Scenarios& scenarios) {
  const RequestNote& note = CurrentNote();
  if (note.call == nullptr || !note.caller.ok) return SendFailure(res, 500, "Internal error");
  std::string argument;
  // The note holds the call but not its argument, so the path is split once more. The result can
  // be ignored: admission found the call by this same path.
  FindCall(req.path, argument);
  const Form form(req, body);
  // The callback refers to locals of this function, so it has to run before ServeCall returns.
  WithScenarios(req, res, scenarios, note.call->name, argument, [&] {
    note.call->serve(Context{req, form, store, signIns, scenarios, note.caller, argument}, res);
  });
}

}  // namespace lsvc
