#include "routes/api.h"

#include <cjson/cJSON.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/secret_mask.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "http/bounded_server.h"
#include "routes/printers_api.h"
#include "state/print_formats.h"
#include "util/cjson_handles.h"

namespace lsvc {

using cloudprint::JsonText;
using cloudprint::Owned;

RequestNote& CurrentNote() {
  thread_local RequestNote note;
  return note;
}

namespace {

std::atomic<bool> gStopping{false};

// A request's fields: a multipart body's parts, or the form-encoded body and the query string.
class Form {
 public:
  Form(const httplib::Request& req, const Body& body) : body_(body) {
    if (body.multipart) return;
    const std::string type = req.get_header_value("Content-Type");
    if (type.empty() || StartsWithIgnoreCase(type, "application/x-www-form-urlencoded")) {
      fields_ = DecodeForm(body.text);
    }
    const std::size_t query = req.target.find('?');
    if (query != std::string::npos) {
      const Fields more = DecodeForm(req.target.substr(query + 1));
      fields_.insert(fields_.end(), more.begin(), more.end());
    }
  }

  bool multipart() const { return body_.multipart; }

  // The first value of `name`, or "" when the request has no such field.
  std::string Get(const std::string& name) const {
    if (body_.multipart) {
      const httplib::MultipartFormData* part = body_.Part(name);
      return part != nullptr ? part->content : "";
    }
    for (const auto& [key, value] : fields_) {
      if (key == name) return value;
    }
    return "";
  }

 private:
  const Body& body_;
  Fields fields_;
};

// What a request announces it will send: its Content-Length, kChunked when it sends chunks
// (their total is not known before they are read), or kMalformed for a length no body has: not a
// plain decimal, past any size a call takes, two that differ, or a coding other than chunks.
constexpr std::size_t kChunked = SIZE_MAX;
constexpr std::size_t kMalformed = SIZE_MAX - 1;
constexpr std::size_t kMaxLengthDigits = 15;

std::size_t AnnouncedBody(const httplib::Request& req) {
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (req.has_header("Transfer-Encoding")) {
    const bool chunks = req.get_header_value_count("Transfer-Encoding") == 1 &&
                        EqualsIgnoreCase(Trim(req.get_header_value("Transfer-Encoding")), "chunked");
    return chunks && lengths == 0 ? kChunked : kMalformed;
  }
  if (lengths == 0) return 0;
  const std::string length = Trim(req.get_header_value("Content-Length"));
  for (std::size_t i = 1; i < lengths; ++i) {
    if (Trim(req.get_header_value("Content-Length", i)) != length) return kMalformed;
  }
  if (length.empty() || length.size() > kMaxLengthDigits ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    return kMalformed;
  }
  return static_cast<std::size_t>(std::stoull(length));
}

}  // namespace

const httplib::MultipartFormData* Body::Part(const std::string& name) const {
  for (const httplib::MultipartFormData& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

void StopReadingBodies() { gStopping = true; }

bool Refused() { return CurrentNote().refused; }

void EndAfterAnswer(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Connection", "close");
  // The request's own TLS connection, served on this thread only.
  CurrentNote().endConnection = const_cast<SSL*>(req.ssl);
}

namespace {

// Once the answer is out, the worker finds the connection at its end instead of reading on, in
// what the client sent beyond the headers, for a next request: TLS reads see the end of the
// stream, and the socket is shut both ways.
void EndConnection() {
  SSL* ssl = CurrentNote().endConnection;
  if (ssl == nullptr) return;
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  shutdown(SSL_get_fd(ssl), SHUT_RDWR);
}

}  // namespace

int ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit, Body& body) {
  if (Refused()) limit = kSmallBodyBytes;
  std::size_t total = 0;
  bool tooLong = false;
  const auto take = [&](std::size_t n) {
    total += n;
    tooLong = total > limit;
    return !tooLong && !gStopping;
  };
  bool read = false;
  body.multipart = req.is_multipart_form_data();
  if (body.multipart) {
    read = reader(
        [&](const httplib::MultipartFormData& part) {
          body.parts.push_back(part);
          return take(part.name.size() + part.filename.size());
        },
        [&](const char* data, std::size_t n) {
          if (body.parts.empty() || !take(n)) return false;
          body.parts.back().content.append(data, n);
          return true;
        });
  } else {
    read = reader([&](const char* data, std::size_t n) {
      if (!take(n)) return false;
      body.text.append(data, n);
      return true;
    });
  }
  // What the inspector shows of the fields: a file part by its name and size only.
  Fields& fields = CurrentNote().fields;
  if (body.multipart) {
    for (const httplib::MultipartFormData& part : body.parts) {
      fields.emplace_back(part.name,
                          part.filename.empty() && part.content.size() <= 256
                              ? part.content
                              : "(file \"" + part.filename + "\", " + std::to_string(part.content.size()) + " bytes)");
    }
  } else if (body.text.size() <= kSmallBodyBytes) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.empty() || StartsWithIgnoreCase(type, "application/x-www-form-urlencoded")) {
      fields = DecodeForm(body.text);
    } else {
      fields.emplace_back("(body)", std::to_string(body.text.size()) + " bytes of " + type);
    }
  } else {
    fields.emplace_back("(body)", std::to_string(body.text.size()) + " bytes");
  }
  if (read) return 0;
  // Cut off by a stop: the client is told to try again, as it would after any other outage.
  if (gStopping) return 503;
  return tooLong ? 413 : 400;
}

void SendJson(httplib::Response& res, int status, const Owned<cJSON>& body) {
  JsonText text(cJSON_PrintUnformatted(body.get()));
  res.status = status;
  res.set_content(text ? text.get() : "{}", "application/json; charset=utf-8");
}

void SendFailure(httplib::Response& res, int status, const std::string& message) {
  Owned<cJSON> body(cJSON_CreateObject());
  cJSON_AddFalseToObject(body.get(), "success");
  cJSON_AddStringToObject(body.get(), "message", message.c_str());
  SendJson(res, status, body);
  if (CurrentNote().text.empty()) CurrentNote().text = message;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  content = bytes.str();
  return !in.bad();
}

namespace {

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
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string(".-:[]").find(c) != std::string::npos)) {
      host.clear();
      break;
    }
  }
  if (host.empty()) host = "127.0.0.1:" + std::to_string(req.local_port);
  return "https://" + host;
}

cJSON* JobJson(const Job& job, const std::string& baseUrl) {
  cJSON* j = cJSON_CreateObject();
  for (const JobField& field : JobFields()) {
    switch (field.kind) {
      case JobField::Kind::kText:
        if (!(field.omitWhenEmpty && (job.*field.text).empty())) {
          cJSON_AddStringToObject(j, field.json, (job.*field.text).c_str());
        }
        break;
      case JobField::Kind::kNumber:
        cJSON_AddNumberToObject(j, field.json, static_cast<double>(job.*field.number));
        break;
      case JobField::Kind::kStatus:
        cJSON_AddStringToObject(j, field.json, JobStatusName(job.status));
        break;
    }
  }
  // Not stored: every document is a PDF, fetched from this service.
  cJSON_AddStringToObject(j, "contentType", "application/pdf");
  cJSON_AddStringToObject(j, "fileUrl", (baseUrl + "/cloudprint/download/" + job.id).c_str());
  if (cJSON* ticket = DocumentJson(job.ticket)) cJSON_AddItemToObject(j, "ticket", ticket);
  return j;
}

namespace {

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

// Notes a scenario that fired on the request being served, for its log line and the console.
void Mark(const Scenario& scenario) {
  std::string& marks = CurrentNote().scenario;
  if (!marks.empty()) marks += "; ";
  marks += "scenario " + std::to_string(scenario.id) + ": " + scenario.Describe();
}

// Requests that wait out a "delay" at once, at most: the rest of the workers stay for the
// console and the other calls.
constexpr int kMaxDelayed = static_cast<int>(WorkerPool::kMaxWorkers / 4);
std::atomic<int> gDelayed{0};

// Whether the client has gone: closed its end or broken the connection.
bool ClientGone(const httplib::Request& req) {
  if (req.ssl == nullptr) return false;
  pollfd p{SSL_get_fd(req.ssl), POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits, in short steps, so that neither a stop nor a client that gave up waits for a delayed
// answer. False when it did not wait: too many wait already.
bool Wait(const httplib::Request& req, double seconds) {
  if (gDelayed.fetch_add(1) >= kMaxDelayed) {
    gDelayed.fetch_sub(1);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!gStopping && std::chrono::steady_clock::now() < until && !ClientGone(req)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gDelayed.fetch_sub(1);
  return true;
}

// The answer's headers go out with the whole body's length, then `keep` bytes of it, and the
// connection ends: what a client sees when a connection drops in the middle of a transfer.
void CutAnswer(const httplib::Request& req, httplib::Response& res, long long at) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const std::size_t keep = at < 0 ? 0 : std::min(body->size(), static_cast<std::size_t>(at));
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type.c_str(),
                           [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= keep) return false;
                             return sink.write(body->data() + offset, keep - offset);
                           });
  EndAfterAnswer(req, res);
}

// What stands in for a job's document under "not-pdf": a page a proxy or a login wall might
// hand out in its place.
constexpr char kNotPdf[] =
    "<!DOCTYPE html>\n<html><body><p>This is not the document you asked for.</p></body></html>\n";

// Serves a call as the armed scenarios for it have it: a chosen answer instead of the call's
// own, a late one, a replaced document, a connection that drops.
void WithFaults(const httplib::Request& req, httplib::Response& res, Scenarios& scenarios, const std::string& call,
                const std::string& job, const std::function<void()>& serve) {
  if (const std::optional<Scenario> fired = scenarios.Take("status", call, job)) {
    Mark(*fired);
    res.status = fired->status;
    const std::size_t first = fired->body.find_first_not_of(" \t\r\n");
    const bool json = first != std::string::npos && (fired->body[first] == '{' || fired->body[first] == '[');
    // These statuses have no body; HTTP/1.1 does not let one follow them.
    const bool bodiless = fired->status < 200 || fired->status == 204 || fired->status == 304;
    if (!bodiless) {
      res.set_content(fired->body, json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    }
  } else {
    if (const std::optional<Scenario> late = scenarios.Take("delay", call, job)) {
      Mark(*late);
      if (!Wait(req, late->seconds)) {
        CurrentNote().scenario += " (not waited: " + std::to_string(kMaxDelayed) + " requests wait already)";
      } else if (ClientGone(req)) {
        // No one is left to answer: the call is not served, so it changes nothing.
        SendFailure(res, 503, "The client left during the delay");
        return EndAfterAnswer(req, res);
      }
    }
    serve();
    // Only a document that was served is replaced, not a refusal (whose status is set already).
    if (call == "download" && res.get_header_value("Content-Type") == "application/pdf") {
      if (const std::optional<Scenario> replaced = scenarios.Take("not-pdf", call, job)) {
        Mark(*replaced);
        res.body = kNotPdf;
      }
    }
  }
  if (const std::optional<Scenario> dropped = scenarios.Take("drop", call, job)) {
    Mark(*dropped);
    CutAnswer(req, res, dropped->cutAt);
  }
}

// ---- The calls ------------------------------------------------------------------------------

// What a call is served with: the request, its body once read, and the parts of the service.
struct Context {
  const httplib::Request& req;
  const Form& form;
  Store& store;
  SignIns& signIns;
  Scenarios& scenarios;
  const Caller& caller;
  const std::string& argument;  // the path's last part for a download: the job id
};

void Search(const Context& c, httplib::Response& res) {
  Owned<cJSON> body = Success("");
  cJSON* list = cJSON_AddArrayToObject(body.get(), "printers");
  for (const Printer& printer : c.store.PrintersOf(c.caller.email)) {
    if (c.scenarios.PrinterGone(printer.id)) continue;
    cJSON* p = cJSON_CreateObject();
    cJSON_AddStringToObject(p, "id", printer.id.c_str());
    cJSON_AddStringToObject(p, "name", printer.name.c_str());
    cJSON_AddStringToObject(p, "displayName", printer.name.c_str());
    cJSON_AddStringToObject(p, "ownerId", printer.owner.c_str());
    cJSON_AddStringToObject(p, "connectionStatus", "ONLINE");
    cJSON_AddItemToArray(list, p);
  }
  SendJson(res, 200, body);
}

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

void Submit(const Context& c, httplib::Response& res) {
  const std::string contentType = c.form.Get("contentType");
  if (!contentType.empty() && contentType != "application/pdf") {
    return SendFailure(res, 400, "Only application/pdf documents can be submitted");
  }
  std::string content = c.form.Get("content");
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

void Download(const Context& c, httplib::Response& res) {
  const JobResult result = c.store.Download(c.caller.email, c.argument);
  if (result.status != 200) return SendFailure(res, result.status, result.message);
  std::string content;
  if (!c.store.ReadDocument(result.job.id, content)) {
    return SendFailure(res, 500, "The job's document is missing from the state folder");
  }
  res.set_content(content, "application/pdf");
}

}  // namespace

// The cloud print calls, by the name in their path ("/cloudprint/<name>", a download's
// "/cloudprint/download/<job id>"): the one place a call is added.
struct Call {
  const char* name;
  bool takesJobId;  // the path goes on with "/<job id>"
  bool mayRotate;   // its answer can carry a new login token (a download's caller does not look)
  std::size_t bodyBytes;
  void (*serve)(const Context&, httplib::Response&);
};

namespace {

const char* StatusText(int status);

// A call served outside this file (printers_api.h), given the request's fields and its caller.
template <void (*Handler)(const CallInput&, httplib::Response&)>
void Served(const Context& c, httplib::Response& res) {
  Handler(CallInput{[&c](const std::string& name) { return c.form.Get(name); }, c.store, c.caller}, res);
}

const Call kCalls[] = {
    {"search", false, true, kSmallBodyBytes, Search},
    {"fetch", false, true, kSmallBodyBytes, Fetch},
    {"control", false, true, kSmallBodyBytes, Control},
    {"submit", false, true, kSubmitBodyBytes, Submit},
    {"jobs", false, true, kSmallBodyBytes, JobsOf},
    {"download", true, false, kSmallBodyBytes, Download},
    {"register", false, true, kPrinterBodyBytes, Served<RegisterPrinter>},
    {"update", false, true, kPrinterBodyBytes, Served<UpdatePrinter>},
    {"delete", false, true, kSmallBodyBytes, Served<DeletePrinter>},
    {"list", false, true, kSmallBodyBytes, Served<ListPrinters>},
    {"printer", false, true, kSmallBodyBytes, Served<ShowPrinter>},
};

constexpr const char kCallPrefix[] = "/cloudprint/";

// The call a path names and its job id, or nothing.
const Call* FindCall(const std::string& path, std::string& argument) {
  if (path.rfind(kCallPrefix, 0) != 0) return nullptr;
  const std::string rest = path.substr(sizeof kCallPrefix - 1);
  const std::size_t slash = rest.find('/');
  const std::string name = rest.substr(0, slash);
  argument = slash == std::string::npos ? "" : rest.substr(slash + 1);
  for (const Call& call : kCalls) {
    if (name != call.name) continue;
    if (call.takesJobId != (slash != std::string::npos)) return nullptr;
    if (call.takesJobId && (argument.empty() || argument.find_first_not_of("0123456789abcdef") != std::string::npos)) {
      return nullptr;
    }
    return &call;
  }
  return nullptr;
}

// The body a request may send before it is refused: only the calls that read their own body
// (by their routes' content readers) take more than a small one, and none takes chunks it has
// not been let in to send.
std::size_t BodyLimit(const httplib::Request& req) {
  if (req.method != "POST") return kSmallBodyBytes;
  if (req.path == "/console/api/jobs") return kSubmitBodyBytes;
  if (req.path == "/console/api/scenarios") return Scenarios::kMaxSpecBytes;
  std::string argument;
  const Call* call = FindCall(req.path, argument);
  return call != nullptr ? call->bodyBytes : kSmallBodyBytes;
}

bool ReadsItsOwnBody(const httplib::Request& req) {
  std::string argument;
  return req.method == "POST" && (req.path == "/console/api/jobs" || req.path == "/console/api/scenarios" ||
                                  req.path == "/accounts/ClientLogin" || req.path == "/o/oauth2/token" ||
                                  FindCall(req.path, argument) != nullptr);
}

// The checks every request passes, on its headers alone.
bool Admit(const httplib::Request& req, httplib::Response& res, SignIns& signIns, Scenarios& scenarios,
           const RequestGate& consoleGate) {
  CurrentNote() = RequestNote{};
  if (req.ssl != nullptr) scenarios.ConnectionBusy(SSL_get_fd(req.ssl));
  // Nothing of the body is read before these: a refusal here ends the connection.
  const auto refuse = [&res](int status, const std::string& message) {
    SendFailure(res, status, message);
    CurrentNote().endNow = true;
    CurrentNote().early = true;
    return false;
  };
  const std::size_t announced = AnnouncedBody(req);
  if (announced == kMalformed) return refuse(400, "The request's body length is not one a body can have");
  // No client of the service compresses what it sends; a compressed body could expand far past
  // the limit its length was checked against.
  const std::string coding = Trim(req.get_header_value("Content-Encoding"));
  if (!coding.empty() && !EqualsIgnoreCase(coding, "identity")) {
    return refuse(415, "Compressed request bodies are not accepted");
  }
  if (announced > BodyLimit(req) && !(announced == kChunked && ReadsItsOwnBody(req))) {
    return refuse(413, StatusText(413));
  }
  // A multipart body is taken apart as it comes in: its length bounds what that holds.
  if (announced == kChunked && req.is_multipart_form_data())
    return refuse(411, "A multipart body needs a Content-Length");
  // The route reads no more than its limit, and the chunks' framing around it.
  BoundedServer::LimitBodyBytes(announced == kChunked ? BodyLimit(req) + BodyLimit(req) / 8 + 4096 : announced);
  if (req.path.rfind(kCallPrefix, 0) == 0) {
    std::string argument;
    const Call* call = FindCall(req.path, argument);
    if (call == nullptr) {
      SendFailure(res, 404, StatusText(404));
      return false;
    }
    const auto rotateNow = [&scenarios, call, &argument] {
      const std::optional<Scenario> fired = scenarios.Take("rotate", call->name, argument);
      if (fired) Mark(*fired);
      return fired.has_value();
    };
    CurrentNote().caller = signIns.Authorize(req.get_header_value("Authorization"),
                                             req.has_header("X-CloudPrint-Proxy"), call->mayRotate, rotateNow);
    // Only a caller the service knows spends a firing; its access token then ends here and now.
    if (CurrentNote().caller.ok) {
      if (const std::optional<Scenario> fired = scenarios.Take("expire-tokens", call->name, argument)) {
        Mark(*fired);
        signIns.ExpireAccessTokens();
        if (CurrentNote().caller.kind == "OAuth") {
          CurrentNote().caller =
              signIns.Authorize(req.get_header_value("Authorization"), req.has_header("X-CloudPrint-Proxy"), false);
        }
      }
    }
    const Caller& caller = CurrentNote().caller;
    CurrentNote().account = caller.email;
    CurrentNote().kind = caller.kind;
    if (!caller.ok) {
      CurrentNote().early = true;
      SendFailure(res, 403, caller.refusal);
      return false;
    }
    CurrentNote().call = call;
    // Set now, so that whatever answer the call ends with (a body cut off too) carries it: the
    // session accepts only the new token from here on.
    if (!caller.rotatedAuth.empty()) {
      res.set_header("Update-Client-Auth", caller.rotatedAuth);
      CurrentNote().text = "handed out a new login token";
    }
    return true;
  }
  if (consoleGate(req, res)) return true;
  CurrentNote().early = true;
  return false;
}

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

void TokenGrant(const httplib::Request&, const Form& form, httplib::Response& res, SignIns& signIns) {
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
  res.set_header("Cache-Control", "no-store");
  SendJson(res, grant.status, body);
}

void ServeCall(const httplib::Request& req, const Body& body, httplib::Response& res, Store& store, SignIns& signIns,
               Scenarios& scenarios) {
  const RequestNote& note = CurrentNote();
  if (note.call == nullptr || !note.caller.ok) return SendFailure(res, 500, "Internal error");
  std::string argument;
  FindCall(req.path, argument);
  const Form form(req, body);
  WithFaults(req, res, scenarios, note.call->name, argument, [&] {
    note.call->serve(Context{req, form, store, signIns, scenarios, note.caller, argument}, res);
  });
}

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "Request failed";
  }
}

// Serves a route with its body: read here, for a POST, up to the route's limit.
using BodyHandler = std::function<void(const httplib::Request&, const Body&, httplib::Response&)>;

void Route(httplib::Server& server, const std::string& pattern, const BodyHandler& handler) {
  server.Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    if (!Refused()) handler(req, Body{}, res);
  });
  server.Post(pattern,
              [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                Body body;
                const int status = ReadBody(req, reader, BodyLimit(req), body);
                if (Refused()) return;
                if (status != 0) {
                  SendFailure(res, status, StatusText(status));
                  if (status == 503) res.set_header("Retry-After", "1");
                  return EndAfterAnswer(req, res);
                }
                handler(req, body, res);
              });
}

}  // namespace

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

namespace {

// The inspector's name for a request: its cloud print call, the login or the token endpoint, or
// its path.
std::string CallName(const httplib::Request& req) {
  if (CurrentNote().call != nullptr) return CurrentNote().call->name;
  if (req.path == "/accounts/ClientLogin") return "login";
  if (req.path == "/o/oauth2/token") return "token";
  std::string argument;
  const Call* call = FindCall(req.path, argument);
  return call != nullptr ? call->name : ForLog(req.path);
}

// What an inspector row keeps of a request at most: a few header lines and fields of bounded
// length; what is left out is said.
constexpr std::size_t kRowHeaderLines = 40;
constexpr std::size_t kRowHeaderLineBytes = 512;
constexpr std::size_t kRowFields = 40;
constexpr std::size_t kRowFieldBytes = 512;

std::string LeftOut(std::size_t lines, std::size_t bytes, const char* what) {
  return "(" + std::to_string(lines) + " more " + what + ", " + std::to_string(bytes) + " bytes, left out)\n";
}

InspectedRequest Inspect(const httplib::Request& req, const httplib::Response& res) {
  RequestNote& note = CurrentNote();
  InspectedRequest r;
  r.lastMs = r.firstMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  r.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - note.started).count();
  r.account = ForLog(note.account.empty() && note.kind == "console" ? "console" : note.account, 120);
  r.call = CallName(req);
  r.method = ForLog(req.method, 16);
  r.path = ForLog(req.path);
  r.status = res.status;
  r.scenario = note.scenario;
  r.requestHeaders = Printable(req.method + " " + req.path + " " + req.version, kRowHeaderLineBytes) + "\n";
  r.responseStatus = "HTTP/1.1 " + std::to_string(res.status) + " " + StatusText(res.status);
  for (const auto& [name, value] : res.headers) {
    r.responseHeaders += Printable(MaskedHeaderLine(name, value), kRowHeaderLineBytes) + "\n";
  }
  r.responseBody = MaskedBody(res.body, Inspector::kBodyBytes);
  // A request refused before its sender was known costs no more than its request line.
  if (note.early) {
    r.requestHeaders += "(headers left out: refused before its sender was known)\n";
    r.form = req.params.empty() ? "" : MaskedFields(Fields(req.params.begin(), req.params.end()), 4, 64);
    return r;
  }
  std::size_t lines = 0;
  std::size_t skippedLines = 0;
  std::size_t skippedBytes = 0;
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    if (++lines > kRowHeaderLines) {
      ++skippedLines;
      skippedBytes += name.size() + value.size() + 2;
      continue;
    }
    r.requestHeaders += Printable(MaskedHeaderLine(name, value), kRowHeaderLineBytes) + "\n";
  }
  if (skippedLines > 0) r.requestHeaders += LeftOut(skippedLines, skippedBytes, "header lines");
  Fields fields = note.fields;
  if (fields.empty() && !req.body.empty()) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.empty() || StartsWithIgnoreCase(type, "application/x-www-form-urlencoded")) {
      fields = DecodeForm(req.body.substr(0, kSmallBodyBytes));
    } else {
      fields.emplace_back("(body)", std::to_string(req.body.size()) + " bytes of " + type + ": " +
                                        MaskedBody(req.body, kRowFieldBytes));
    }
  }
  for (const auto& param : req.params) fields.emplace_back(param.first, param.second);
  r.form = MaskedFields(fields, kRowFields, kRowFieldBytes);
  return r;
}

}  // namespace

void InstallRoutes(httplib::Server& server, Store& store, SignIns& signIns, Scenarios& scenarios, RequestLog& log,
                   RecentRequests& recent, Inspector& inspector, RequestGate consoleGate) {
  using httplib::Request;
  using httplib::Response;
  // Both verbs everywhere: a client's kept-alive handle turns a call without fields into a GET or
  // into a POST with an empty body depending on what it sent before.
  Route(server, "/accounts/ClientLogin", [&signIns, &scenarios](const Request& req, const Body& body, Response& res) {
    WithFaults(req, res, scenarios, "login", "", [&] { Login(Form(req, body), res, signIns); });
  });
  Route(server, "/o/oauth2/token", [&signIns, &scenarios](const Request& req, const Body& body, Response& res) {
    WithFaults(req, res, scenarios, "token", "", [&] { TokenGrant(req, Form(req, body), res, signIns); });
  });
  Route(server, "/cloudprint/.*", [&store, &signIns, &scenarios](const Request& req, const Body& body, Response& res) {
    ServeCall(req, body, res, store, signIns, scenarios);
  });

  // The checks run once per request, before its body: from the handler of "Expect:
  // 100-continue" when the client waits for one (a refused client then sends no body at all),
  // else before routing. A refused request's connection ends with its answer, so its body is
  // never read.
  server.set_expect_100_continue_handler([&signIns, &scenarios, consoleGate](const Request& req, Response& res) {
    if (Admit(req, res, signIns, scenarios, consoleGate)) return 100;
    EndAfterAnswer(req, res);
    return res.status;
  });
  server.set_pre_routing_handler([&signIns, &scenarios, consoleGate](const Request& req, Response& res) {
    if (req.get_header_value("Expect") == "100-continue") return httplib::Server::HandlerResponse::Unhandled;
    if (Admit(req, res, signIns, scenarios, consoleGate)) return httplib::Server::HandlerResponse::Unhandled;
    // A small body is read (and dropped) by the route, so the connection stays usable, as a
    // kept-alive client expects after a refusal; a larger one is never read.
    const std::size_t announced = AnnouncedBody(req);
    if (announced <= kSmallBodyBytes && !CurrentNote().endNow) {
      CurrentNote().refused = true;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    EndAfterAnswer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Errors the routes did not answer themselves (no route, a malformed request) get a JSON body too.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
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
    CurrentNote().text = what;
    SendFailure(res, 500, "Internal error");
  });
  // The log line names the request and its outcome, never its fields or headers: they carry
  // passwords and tokens.
  server.set_logger([&log, &recent, &inspector, &scenarios](const Request& req, const Response& res) {
    EndConnection();
    // The answer is out: from now on the connection is idle, until its next request.
    if (req.ssl != nullptr && CurrentNote().endConnection == nullptr) {
      if (const std::optional<Scenario> idle = scenarios.ConnectionIdle(SSL_get_fd(req.ssl))) Mark(*idle);
    }
    if (CurrentNote().quiet && res.status == 200) {
      CurrentNote() = RequestNote{};
      return;
    }
    if (!(CurrentNote().unlisted && res.status < 400)) {
      recent.Add(RecentRequest{
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count(),
          ForLog(req.method, 16), ForLog(req.path), res.status, CurrentNote().kind, CurrentNote().scenario});
    }
    std::string line = req.remote_addr + ":" + std::to_string(req.remote_port) + " " + ForLog(req.method, 16) + " " +
                       ForLog(req.path) + " " + std::to_string(res.status) + " " + std::to_string(res.body.size()) +
                       " " + ForLog(CurrentNote().account, 120);
    if (!CurrentNote().text.empty()) line += " (" + ForLog(CurrentNote().text, 200, true) + ")";
    if (!CurrentNote().scenario.empty()) line += " (" + ForLog(CurrentNote().scenario, 400, true) + ")";
    log.Line(line);
    // The console's own page and files are no request worth a look.
    if (!(CurrentNote().unlisted && res.status < 400)) inspector.Record(Inspect(req, res));
    CurrentNote() = RequestNote{};
  });
}

}  // namespace lsvc
