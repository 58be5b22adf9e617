/*
 * Answers the local service's HTTP calls. A route handler reads the request's fields through Form,
 * asks the Store, and turns the result into JSON, plain text or a PDF; a result whose status is
 * not 200 becomes an error reply with that status. Along the way the handlers fill a per-thread
 * RequestNote, which the logger installed by InstallRoutes reads once the response is complete.
 * The note is cleared before routing and again after logging, so one request's account or message
 * does not show up under the next.
 */
#include "api.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "text.h"
#include "util/cjson_handles.h"

namespace lsvc {

using cloudprint::JsonText;
using cloudprint::Owned;

// One note per thread works because httplib runs the pre-routing hook, the handler, the error
// handlers and the logger of a request on the same worker thread. The reference is good only on
// the calling thread.
RequestNote& CurrentNote() {
  thread_local RequestNote note;
  return note;
}

namespace {

// A request's fields: a multipart body's parts, or the form-encoded body and the query string.
class Form {
 public:
  // Keeps a reference to the request, so a Form must not outlive it. For a multipart body fields_
  // stays empty, and the query string is not looked at.
  explicit Form(const httplib::Request& req) : req_(req), multipart_(req.is_multipart_form_data()) {
    if (multipart_) return;
    const std::string type = req.get_header_value("Content-Type");
    // A body without a Content-Type is taken as form-encoded; with any other type only the query
    // string supplies fields.
    if (type.empty() || StartsWithIgnoreCase(type, "application/x-www-form-urlencoded")) {
      fields_ = DecodeForm(req.body);
    }
    // Query fields go after the body's, and Get returns the first match: with printerid=a in the
    // body and ?printerid=b in the address, the answer is a.
    const std::size_t query = req.target.find('?');
    if (query != std::string::npos) {
      const Fields more = DecodeForm(req.target.substr(query + 1));
      fields_.insert(fields_.end(), more.begin(), more.end());
    }
  }

  bool multipart() const { return multipart_; }

  // The first value of `name`, or "" when the request has no such field.
  std::string Get(const std::string& name) const {
    if (multipart_) return req_.has_file(name) ? req_.get_file_value(name).content : "";
    for (const auto& [key, value] : fields_) {
      if (key == name) return value;
    }
    return "";
  }

 private:
  const httplib::Request& req_;
  bool multipart_;
  Fields fields_;
};

}  // namespace

// Borrows the body; the caller's Owned still frees it. Should printing yield null, the client
// still gets a valid JSON object, though an empty one.
void SendJson(httplib::Response& res, int status, const Owned<cJSON>& body) {
  JsonText text(cJSON_PrintUnformatted(body.get()));
  res.status = status;
  res.set_content(text ? text.get() : "{}", "application/json; charset=utf-8");
}

// The message goes to the client, and to the log only if no note is there yet. An earlier note
// wins, which lets the log hold a more telling text than the reply.
void SendFailure(httplib::Response& res, int status, const std::string& message) {
  Owned<cJSON> body(cJSON_CreateObject());
  cJSON_AddFalseToObject(body.get(), "success");
  cJSON_AddStringToObject(body.get(), "message", message.c_str());
  SendJson(res, status, body);
  if (CurrentNote().text.empty()) CurrentNote().text = message;
}

// Returns false when the file cannot be opened and then leaves content as it was. An empty file
// counts as read: copying no characters sets the fail bit on bytes, while the result is taken from
// in.
bool ReadWholeFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  content = bytes.str();
  return !in.bad();
}

namespace {

// An empty message leaves the "message" field out altogether.
Owned<cJSON> Success(const std::string& message) {
  Owned<cJSON> body(cJSON_CreateObject());
  cJSON_AddTrueToObject(body.get(), "success");
  if (!message.empty()) cJSON_AddStringToObject(body.get(), "message", message.c_str());
  return body;
}

}  // namespace

// Where the caller reaches this service, so a job's file address works from where it asked.
std::string BaseUrl(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  for (const char c : host) {
    // The Host header is the client's own text and ends up inside fileUrl, so one character
    // outside letters, digits and .-:[] discards the whole value: "[::1]:8443" passes, "a/b" falls
    // back to the loopback address with the local port. The cast matters because isalnum is
    // undefined for negative char values.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string(".-:[]").find(c) != std::string::npos)) {
      host.clear();
      break;
    }
  }
  if (host.empty()) host = "127.0.0.1:" + std::to_string(req.local_port);
  return "https://" + host;
}

// The caller owns the returned object until it is added to a parent, which then frees it.
cJSON* JobJson(const Job& job, const std::string& baseUrl) {
  cJSON* j = cJSON_CreateObject();
  cJSON_AddStringToObject(j, "id", job.id.c_str());
  cJSON_AddStringToObject(j, "printerid", job.printerId.c_str());
  cJSON_AddStringToObject(j, "title", job.title.c_str());
  cJSON_AddStringToObject(j, "status", JobStatusName(job.status));
  if (!job.message.empty()) cJSON_AddStringToObject(j, "message", job.message.c_str());
  cJSON_AddStringToObject(j, "contentType", "application/pdf");
  // The path has to agree with the download route in InstallRoutes, which matches only lower-case
  // hexadecimal ids.
  cJSON_AddStringToObject(j, "fileUrl", (baseUrl + "/cloudprint/download/" + job.id).c_str());
  cJSON_AddStringToObject(j, "ownerId", job.owner.c_str());
  // cJSON numbers are doubles, exact for whole numbers up to 2^53, far above present-day
  // millisecond times.
  cJSON_AddNumberToObject(j, "createTime", static_cast<double>(job.createMs));
  cJSON_AddNumberToObject(j, "updateTime", static_cast<double>(job.updateMs));
  cJSON_AddNumberToObject(j, "size", static_cast<double>(job.size));
  cJSON_AddStringToObject(j, "submitter", job.submitter.c_str());
  return j;
}

namespace {

// With no jobs the reply still has "jobs", as an empty array.
void AddJobs(cJSON* body, const std::vector<Job>& jobs, const std::string& baseUrl) {
  cJSON* list = cJSON_AddArrayToObject(body, "jobs");
  for (const Job& job : jobs) cJSON_AddItemToArray(list, JobJson(job, baseUrl));
}

void SendJobResult(httplib::Response& res, const JobResult& result, const std::string& message,
                   const std::string& baseUrl) {
  if (result.status != 200) return SendFailure(res, result.status, result.message);
  Owned<cJSON> body = Success(message);
  cJSON_AddItemToObject(body.get(), "job", JobJson(result.job, baseUrl));
  SendJson(res, 200, body);
}

void Login(const httplib::Request& req, httplib::Response& res, Store& store) {
  const Form form(req);
  const std::string email = form.Get("Email");
  // Noted before anything is checked, so that a refused login is logged with the e-mail address it
  // tried.
  CurrentNote().account = email;
  CurrentNote().kind = "password";
  std::optional<LoginTokens> tokens;
  // A wrong service name is refused without asking the store. The client gets the same 403 body as
  // for a bad password; only the log tells the two apart.
  if (form.Get("service") != "cloudprint") {
    CurrentNote().text = "service is not cloudprint";
  } else {
    tokens = store.Login(email, form.Get("Passwd"));
    if (!tokens) CurrentNote().text = "bad e-mail address or password";
  }
  if (!tokens) {
    res.status = 403;
    res.set_content("Error=BadAuthentication\n", "text/plain");
    return;
  }
  // No status is set here, which httplib turns into 200.
  res.set_content("SID=" + tokens->sid + "\nLSID=" + tokens->lsid + "\nAuth=" + tokens->auth + "\n", "text/plain");
}

void TokenGrant(const httplib::Request& req, httplib::Response& res, Store& store) {
  const Form form(req);
  const Grant grant =
      store.Token(form.Get("grant_type"), form.Get("client_id"), form.Get("client_secret"), form.Get("refresh_token"));
  CurrentNote().account = grant.email;
  CurrentNote().kind = "OAuth";
  Owned<cJSON> body(cJSON_CreateObject());
  if (grant.status == 200) {
    cJSON_AddStringToObject(body.get(), "access_token", grant.accessToken.c_str());
    cJSON_AddNumberToObject(body.get(), "expires_in", static_cast<double>(grant.expiresIn));
    cJSON_AddStringToObject(body.get(), "token_type", "Bearer");
  } else {
    // Failures take the OAuth form, error and error_description, instead of the success and
    // message fields of SendFailure.
    cJSON_AddStringToObject(body.get(), "error", grant.error.c_str());
    cJSON_AddStringToObject(body.get(), "error_description", grant.description.c_str());
    CurrentNote().text = grant.error;
  }
  // Keeps caches from storing a reply that may carry an access token.
  res.set_header("Cache-Control", "no-store");
  SendJson(res, grant.status, body);
}

void Download(const httplib::Request& req, httplib::Response& res, Store& store, const std::string& email) {
  // The id is the part of the path captured by the route. The store decides by account and id
  // before the document is opened.
  const JobResult result = store.Download(email, req.matches[1]);
  if (result.status != 200) return SendFailure(res, result.status, result.message);
  std::string content;
  if (!ReadWholeFile(store.DocumentPath(result.job.id), content)) {
    return SendFailure(res, 500, "The job's document is missing from the state folder");
  }
  res.set_content(content, "application/pdf");
}

void CloudPrintCall(const httplib::Request& req, httplib::Response& res, Store& store, const std::string& call) {
  const bool download = call == "download";
  const Caller caller =
      store.Authorize(req.get_header_value("Authorization"), req.has_header("X-CloudPrint-Proxy"), !download);
  CurrentNote().account = caller.email;
  CurrentNote().kind = caller.kind;
  if (!caller.ok) return SendFailure(res, 403, caller.refusal);
  // Set before the call is carried out, so the new token also reaches the client when the call
  // itself fails: SendFailure replaces status and body but leaves headers alone.
  if (!caller.rotatedAuth.empty()) {
    res.set_header("Update-Client-Auth", caller.rotatedAuth);
    CurrentNote().text = "handed out a new login token";
  }
  if (download) return Download(req, res, store, caller.email);

  const Form form(req);
  const std::string base = BaseUrl(req);
  if (call == "search") {
    Owned<cJSON> body = Success("");
    cJSON* list = cJSON_AddArrayToObject(body.get(), "printers");
    for (const Printer& printer : store.PrintersOf(caller.email)) {
      cJSON* p = cJSON_CreateObject();
      cJSON_AddStringToObject(p, "id", printer.id.c_str());
      cJSON_AddStringToObject(p, "name", printer.name.c_str());
      cJSON_AddStringToObject(p, "displayName", printer.name.c_str());
      cJSON_AddStringToObject(p, "ownerId", printer.owner.c_str());
      cJSON_AddStringToObject(p, "connectionStatus", "ONLINE");
      cJSON_AddItemToArray(list, p);
    }
    return SendJson(res, 200, body);
  }
  if (call == "fetch" || call == "jobs") {
    std::vector<Job> jobs;
    const std::string printerId = form.Get("printerid");
    const JobResult result =
        call == "fetch" ? store.Fetch(caller.email, printerId, jobs) : store.Jobs(caller.email, printerId, jobs);
    if (result.status != 200) return SendFailure(res, result.status, result.message);
    Owned<cJSON> body = Success("");
    AddJobs(body.get(), jobs, base);
    return SendJson(res, 200, body);
  }
  if (call == "control") {
    const JobResult result = store.Control(caller.email, form.Get("jobid"), form.Get("status"), form.Get("message"));
    return SendJobResult(res, result, "Print job updated.", base);
  }
  // submit
  const std::string contentType = form.Get("contentType");
  if (!contentType.empty() && contentType != "application/pdf") {
    return SendFailure(res, 400, "Only application/pdf documents can be submitted");
  }
  std::string content = form.Get("content");
  // A multipart part carries the document's raw bytes; a form-encoded field carries it as Base64
  // and is decoded first.
  if (!form.multipart()) {
    std::optional<std::string> decoded = DecodeBase64(content);
    if (!decoded) return SendFailure(res, 400, "content is not Base64");
    content = std::move(*decoded);
  }
  const JobResult result = store.Submit(caller.email, form.Get("printerid"), form.Get("title"), std::move(content));
  SendJobResult(res, result, "Print job added.", base);
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 500:
      return "Internal Server Error";
    default:
      return "Request failed";
  }
}

}  // namespace

// The handlers keep references to store, log and recent, so all three must outlive the server's
// use of them.
void InstallRoutes(httplib::Server& server, Store& store, RequestLog& log, RecentRequests& recent) {
  using httplib::Request;
  using httplib::Response;
  // Both verbs everywhere: a client's kept-alive handle turns a call without fields into a GET or
  // into a POST with an empty body depending on what it sent before.
  const auto route = [&server](const std::string& pattern, const httplib::Server::Handler& handler) {
    server.Get(pattern, handler);
    server.Post(pattern, handler);
  };
  route("/accounts/ClientLogin", [&store](const Request& req, Response& res) { Login(req, res, store); });
  route("/o/oauth2/token", [&store](const Request& req, Response& res) { TokenGrant(req, res, store); });
  route("/cloudprint/(search|fetch|control|submit|jobs)",
        [&store](const Request& req, Response& res) { CloudPrintCall(req, res, store, req.matches[1]); });
  route("/cloudprint/download/([0-9a-f]+)",
        [&store](const Request& req, Response& res) { CloudPrintCall(req, res, store, "download"); });

  server.set_pre_routing_handler([](const Request&, Response&) {
    CurrentNote() = RequestNote{};
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Errors the routes did not answer themselves (no route, a malformed request) get a JSON body too.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    // httplib comes here for every error status, also for replies the handlers wrote. A body
    // already there, such as the plain text of a refused login, is kept.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    SendFailure(res, res.status, StatusText(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // Must come before SendFailure, which fills only an empty note: the log gets the exception's
    // text, the client just "Internal error".
    CurrentNote().text = what;
    SendFailure(res, 500, "Internal error");
  });
  // The log line names the request and its outcome, never its fields or headers: they carry
  // passwords and tokens.
  server.set_logger([&log, &recent](const Request& req, const Response& res) {
    // A quiet request leaves no trace if it ended in 200; with any other status it is logged like
    // the rest.
    if (CurrentNote().quiet && res.status == 200) {
      CurrentNote() = RequestNote{};
      return;
    }
    // An unlisted request is kept out of the recent list unless it failed, but its log line is
    // still written.
    if (!(CurrentNote().unlisted && res.status < 400)) {
      recent.Add(RecentRequest{
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count(),
          ForLog(req.method, 16), ForLog(req.path), res.status, CurrentNote().kind});
    }
    std::string line = req.remote_addr + ":" + std::to_string(req.remote_port) + " " + ForLog(req.method, 16) + " " +
                       ForLog(req.path) + " " + std::to_string(res.status) + " " + std::to_string(res.body.size()) +
                       " " + ForLog(CurrentNote().account, 120);
    if (!CurrentNote().text.empty()) line += " (" + ForLog(CurrentNote().text, 200, true) + ")";
    log.Line(line);
    // A request that httplib rejects before routing skips the pre-routing reset, and would
    // otherwise be logged with this one's note.
    CurrentNote() = RequestNote{};
  });
}

}  // namespace lsvc
