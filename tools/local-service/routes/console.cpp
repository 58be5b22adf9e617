#include "routes/console.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/text.h"
#include "routes/api.h"
#include "routes/paths.h"
#include "routes/printers_api.h"
#include "state/print_formats.h"

namespace lsvc {
namespace {

constexpr const char* kCookie = "cloudprint_console";
constexpr const char* kTokenFile = "console-token";
constexpr const char* kUrlFile = "console-url";
constexpr std::size_t kTokenBytes = 32;
// The most rows one inspector answer holds.
constexpr std::size_t kInspectorPage = 200;

const char kRefusalPage[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><link rel=\"icon\" "
    "href=\"data:,\"><title>Console locked</title></head>\n"
    "<body><h1>This console needs its token</h1>\n"
    "<p>Open the console URL that cloudprint-local-service printed when it started. It is also kept in "
    "the file console-url of the service's state folder.</p></body></html>\n";

bool IsToken(const std::string& text) {
  if (text.size() != kTokenBytes * 2) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool WritePrivateFile(const std::string& path, const std::string& content, std::string& error) {
  if (WriteFileAtomically(path, content, 0600)) return true;
  error = path + ": cannot be written: " + std::strerror(errno);
  return false;
}

// The token a request shows: the console cookie, or (for the page itself) the URL's "token".
std::string CookieToken(const httplib::Request& req) {
  const std::string cookies = req.get_header_value("Cookie");
  const std::string name = std::string(kCookie) + "=";
  std::size_t at = 0;
  while (at < cookies.size()) {
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    const std::string pair = Trim(cookies.substr(at, end - at));
    if (pair.compare(0, name.size(), name) == 0) return pair.substr(name.size());
    at = end + 1;
  }
  return "";
}

// The pages of a PDF, counted as its page objects ("/Type /Page", not "/Pages"); 0 when it has
// none that can be seen so (pages kept in compressed object streams are not).
int CountPages(const std::string& pdf) {
  int pages = 0;
  for (std::size_t at = pdf.find("/Type"); at != std::string::npos; at = pdf.find("/Type", at + 5)) {
    std::size_t next = at + 5;
    while (next < pdf.size() && (pdf[next] == ' ' || pdf[next] == '\r' || pdf[next] == '\n' || pdf[next] == '\t')) {
      ++next;
    }
    if (pdf.compare(next, 5, "/Page") != 0) continue;
    const char after = next + 5 < pdf.size() ? pdf[next + 5] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(after))) ++pages;
  }
  return pages;
}

// A whole-number query parameter, or `otherwise` when it is missing or not one.
std::int64_t Number(const httplib::Request& req, const char* name, std::int64_t otherwise) {
  const std::string text = req.get_param_value(name);
  if (text.empty() || text.size() > 18) return otherwise;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0' ? n : otherwise;
}

std::string CursorText(const InspectorCursor& c) {
  return std::to_string(c.newestId) + "." + std::to_string(c.requests) + "." + std::to_string(c.oldestId);
}

bool ParseCursor(const std::string& text, InspectorCursor& c) {
  long long newest = 0, requests = 0, oldest = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%lld.%lld.%lld%c", &newest, &requests, &oldest, &extra) != 3) return false;
  c = {newest, requests, oldest};
  return true;
}

class Console {
 public:
  Console(Store& store, RecentRequests& recent, Scenarios& scenarios, Inspector& inspector, std::string token,
          ConsoleFiles files)
      : store_(store),
        recent_(recent),
        scenarios_(scenarios),
        inspector_(inspector),
        token_(std::move(token)),
        files_(std::move(files)) {}

  // Compared in constant time, so the answer's timing tells nothing about the token.
  bool Matches(const std::string& shown) const {
    return shown.size() == token_.size() && CRYPTO_memcmp(shown.data(), token_.data(), token_.size()) == 0;
  }

  // False (and the answer is set) when the request may not use the console.
  bool Admit(const httplib::Request& req, httplib::Response& res, bool changes) const {
    CurrentNote().kind = "console";
    const std::string shown = CookieToken(req);
    if (!Matches(shown)) {
      Refuse(req, res, shown.empty() ? "no console token" : "wrong console token");
      return false;
    }
    // A page of another site cannot send the cookie (SameSite=Strict); a changing call must in
    // addition come from the console's own origin when the browser names one.
    const std::string origin = req.get_header_value("Origin");
    if (changes && !origin.empty() && origin != "https://" + req.get_header_value("Host")) {
      Refuse(req, res, "request from another origin");
      return false;
    }
    return true;
  }

  void Refuse(const httplib::Request& req, httplib::Response& res, const std::string& why) const {
    SecurityHeaders(res);
    if (req.path.rfind(paths::kConsoleApi, 0) == 0) {
      SendFailure(res, 403, "The console token is missing or wrong");
    } else {
      res.status = 403;
      res.set_content(kRefusalPage, "text/html; charset=utf-8");
    }
    CurrentNote().text = why;
  }

  // Set once for every console answer: by the route that serves it, or by its refusal.
  static void SecurityHeaders(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                   "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
  }

  void Page(const httplib::Request& req, httplib::Response& res) const {
    CurrentNote().unlisted = true;
    // The token in the URL becomes a cookie, and the address loses it, so it stays out of the
    // browser's history and of any later request line.
    if (req.has_param("token")) {
      CurrentNote().kind = "console";
      if (!Matches(req.get_param_value("token"))) return Refuse(req, res, "wrong console token");
      SecurityHeaders(res);
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token_ + "; Path=/; Secure; HttpOnly; SameSite=Strict");
      res.set_redirect(paths::kConsolePage, 303);
      return;
    }
    if (!Admit(req, res, false)) return;
    SecurityHeaders(res);
    File(res, "index.html");
  }

  void File(httplib::Response& res, const std::string& name) const {
    const auto it = files_.byName.find(name);
    if (it == files_.byName.end()) return SendFailure(res, 404, "Not Found");
    res.set_content(it->second.second, it->second.first.c_str());
  }

  // The printers, the armed scenarios and the latest firings, and the jobs: every job on a first
  // look, after it only those changed since the look whose "instance" and "cursor" it names.
  void State(const httplib::Request& req, httplib::Response& res) const {
    CurrentNote().quiet = true;
    Owned<cJSON> body(cJSON_CreateObject());
    cJSON* printerList = cJSON_AddArrayToObject(body.get(), "printers");
    for (const Printer& p : store_.AllPrinters()) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddStringToObject(item, "id", p.id.c_str());
      cJSON_AddStringToObject(item, "name", p.name.c_str());
      cJSON_AddStringToObject(item, "owner", p.owner.c_str());
      cJSON_AddNumberToObject(item, "lastSeen", static_cast<double>(store_.LastSeen(p.id)));
      cJSON_AddNumberToObject(item, "lastListed", static_cast<double>(store_.LastListed(p.id)));
      AddPrinterDetails(item, p);
      cJSON_AddItemToArray(printerList, item);
    }
    const bool firstLook = !req.has_param("since");
    const JobChanges changes = store_.ChangesSince(Number(req, "instance", 0), Number(req, "since", -1));
    cJSON_AddNumberToObject(body.get(), "instance", static_cast<double>(changes.instance));
    cJSON_AddNumberToObject(body.get(), "cursor", static_cast<double>(changes.cursor));
    cJSON_AddBoolToObject(body.get(), "everything", changes.everything);
    cJSON* jobList = cJSON_AddArrayToObject(body.get(), "jobs");
    const std::string base = BaseUrl(req);
    for (std::size_t i = 0; i < changes.jobs.size(); ++i) {
      const Job& job = changes.jobs[i];
      cJSON* item = JobJson(job, base);
      cJSON_AddBoolToObject(item, "fetched", changes.fetched[i]);
      cJSON_AddBoolToObject(item, "cancelled", IsCancelled(job));
      cJSON_AddNumberToObject(item, "pages", Pages(job.id));
      cJSON_AddStringToObject(item, "documentUrl",
                              (std::string(paths::kConsoleJobs) + "/" + job.id + "/document").c_str());
      cJSON_AddItemToArray(jobList, item);
    }
    cJSON* deleted = cJSON_AddArrayToObject(body.get(), "deleted");
    for (const std::string& id : changes.deleted) cJSON_AddItemToArray(deleted, cJSON_CreateString(id.c_str()));
    cJSON_AddNumberToObject(body.get(), "now", static_cast<double>(NowMs()));
    // The latest requests, for a script's first look; the page reads the inspector instead.
    if (firstLook) AddRequests(body.get(), "requests", recent_.Latest());
    AddRequests(body.get(), "fired", recent_.Fired());
    cJSON* scenarioList = cJSON_AddArrayToObject(body.get(), "scenarios");
    for (const Scenario& s : scenarios_.Armed()) cJSON_AddItemToArray(scenarioList, ScenarioJson(s));
    SendJson(res, 200, body);
  }

  static void AddRequests(cJSON* body, const char* name, const std::vector<RecentRequest>& requests) {
    cJSON* requestList = cJSON_AddArrayToObject(body, name);
    for (const RecentRequest& r : requests) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddNumberToObject(item, "time", static_cast<double>(r.timeMs));
      cJSON_AddStringToObject(item, "method", r.method.c_str());
      cJSON_AddStringToObject(item, "path", r.path.c_str());
      cJSON_AddNumberToObject(item, "status", r.status);
      cJSON_AddStringToObject(item, "account", r.accountKind.c_str());
      if (!r.scenario.empty()) cJSON_AddStringToObject(item, "scenario", r.scenario.c_str());
      cJSON_AddItemToArray(requestList, item);
    }
  }

  // The job's document, for the browser to open.
  void Document(const httplib::Request& req, httplib::Response& res) const {
    std::string content;
    if (!store_.ReadDocument(req.matches[1], content)) return SendFailure(res, 404, "No such job");
    // The browser's own PDF viewer shows it: the page's strict policy is not for this answer.
    res.headers.erase("Content-Security-Policy");
    res.set_header("Content-Security-Policy", "sandbox");
    res.set_header("Content-Disposition", "inline; filename=\"" + req.matches[1].str() + ".pdf\"");
    res.set_content(content, "application/pdf");
  }

  // Counted once per job: a document never changes.
  int Pages(const std::string& jobId) const {
    std::lock_guard<std::mutex> lock(pagesMutex_);
    const auto it = pages_.find(jobId);
    if (it != pages_.end()) return it->second;
    std::string content;
    const int pages = store_.ReadDocument(jobId, content) ? CountPages(content) : 0;
    pages_[jobId] = pages;
    return pages;
  }

  // The accounts and the calls among the kept rows, for the inspector's filters.
  void AddFilterValues(cJSON* body) const {
    for (const char* column : {"account", "call"}) {
      cJSON* values = cJSON_AddArrayToObject(body, std::string(column) == "account" ? "accounts" : "calls");
      for (const std::string& v : inspector_.Distinct(column))
        cJSON_AddItemToArray(values, cJSON_CreateString(v.c_str()));
    }
  }

  // The inspector's rows, newest first, filtered by "account" and "call"; not itself inspected.
  void Requests(const httplib::Request& req, httplib::Response& res) const {
    CurrentNote().quiet = true;
    Owned<cJSON> body(cJSON_CreateObject());
    cJSON* rows = cJSON_AddArrayToObject(body.get(), "requests");
    for (const InspectedRequest& r :
         inspector_.Latest(req.get_param_value("account"), req.get_param_value("call"), kInspectorPage)) {
      cJSON_AddItemToArray(rows, InspectedJson(r, kInList));
    }
    AddFilterValues(body.get());
    SendJson(res, 200, body);
  }

  // The inspector's runs that pass the filter, newest first, at most "window" of them: none when
  // nothing was kept since the answer whose cursor "since" names, else the order of the runs in
  // the window and those of them that changed since then (every one on a first look).
  void Runs(const httplib::Request& req, httplib::Response& res) const {
    CurrentNote().quiet = true;
    const InspectorCursor now = inspector_.Cursor();
    const std::string cursor = CursorText(now);
    Owned<cJSON> body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "cursor", cursor.c_str());
    const std::string since = req.get_param_value("since");
    if (since == cursor) {
      cJSON_AddTrueToObject(body.get(), "unchanged");
      return SendJson(res, 200, body);
    }
    InspectorCursor before;
    // Rows trimmed from the oldest end may have moved a run's first row: every run is sent then.
    const bool changedOnly = ParseCursor(since, before) && before.oldestId == now.oldestId;
    InspectorFilter filter{req.get_param_value("account"), req.get_param_value("call"), req.get_param_value("status")};
    const std::vector<RequestRun> runs = inspector_.Runs(filter);
    const std::size_t window =
        static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(Number(req, "window", 50), 1), 1000));
    cJSON_AddNumberToObject(body.get(), "total", static_cast<double>(runs.size()));
    cJSON* order = cJSON_AddArrayToObject(body.get(), "order");
    cJSON* changed = cJSON_AddArrayToObject(body.get(), "runs");
    for (std::size_t i = 0; i < runs.size() && i < window; ++i) {
      const RequestRun& r = runs[i];
      cJSON_AddItemToArray(order, cJSON_CreateNumber(static_cast<double>(r.id)));
      if (changedOnly && r.latestId < before.newestId) continue;
      cJSON* item = InspectedJson(r, kInRun);
      cJSON_AddNumberToObject(item, "latestId", static_cast<double>(r.latestId));
      cJSON_AddItemToArray(changed, item);
    }
    AddFilterValues(body.get());
    cJSON* statuses = cJSON_AddArrayToObject(body.get(), "statuses");
    for (const int status : inspector_.Statuses()) cJSON_AddItemToArray(statuses, cJSON_CreateNumber(status));
    SendJson(res, 200, body);
  }

  // One kept request in detail, for an opened run.
  void RequestDetail(const httplib::Request& req, httplib::Response& res) const {
    CurrentNote().quiet = true;
    InspectedRequest r;
    if (!inspector_.Detail(std::atoll(req.matches[1].str().substr(0, 18).c_str()), r)) {
      return SendFailure(res, 404, "That request is no longer kept");
    }
    Owned<cJSON> body(cJSON_CreateObject());
    cJSON_AddItemToObject(body.get(), "request", InspectedJson(r, kInDetail));
    SendJson(res, 200, body);
  }

  // The scenario comes as a form: "kind=status&call=fetch&count=2&status=503&body=...". Read
  // here, so a form up to a scenario's own limit is taken, not only the library's default.
  void Arm(const httplib::Request& req, const Body& spec, int status, httplib::Response& res) const {
    if (status != 0) {
      SendFailure(res, status,
                  status == 413 ? "a scenario takes at most " + std::to_string(Scenarios::kMaxSpecBytes) + " bytes"
                                : "The scenario was cut off");
      return EndAfterAnswer(req, res);
    }
    Scenario armed;
    std::string error;
    if (!scenarios_.Arm(spec.text, armed, error)) return SendFailure(res, 400, error);
    CurrentNote().text = "armed scenario " + std::to_string(armed.id) + ": " + armed.Describe();
    Owned<cJSON> body = Success("Scenario armed.");
    cJSON_AddItemToObject(body.get(), "scenario", ScenarioJson(armed));
    SendJson(res, 200, body);
  }

  void Disarm(const httplib::Request& req, httplib::Response& res) const {
    const int id = std::atoi(req.matches[1].str().substr(0, 9).c_str());
    if (!scenarios_.Disarm(id)) return SendFailure(res, 404, "No such scenario is armed");
    SendJson(res, 200, Success("Scenario disarmed."));
  }

  // Its body is read only here, once the request was let in.
  void Submit(const httplib::Request& req, const Body& body, int status, httplib::Response& res) const {
    if (status != 0) {
      SendFailure(res, status, status == 413 ? "The file is too large" : "The upload was cut off");
      return EndAfterAnswer(req, res);
    }
    const httplib::MultipartFormData* file = body.Part("content");
    if (!body.multipart || file == nullptr) {
      return SendFailure(res, 400, "Send the PDF as the multipart part \"content\"");
    }
    const httplib::MultipartFormData* titlePart = body.Part("title");
    std::string title = titlePart != nullptr ? Trim(titlePart->content) : "";
    if (title.empty()) title = file->filename;
    const httplib::MultipartFormData* printer = body.Part("printerid");
    // The options chosen in the form, as a ticket checked as the cloud print call checks one.
    const httplib::MultipartFormData* ticketPart = body.Part("ticket");
    const std::string ticket = ticketPart != nullptr ? ticketPart->content : "";
    if (const FormatCheck check = CheckTicket(ticket); !check.ok())
      return SendFailure(res, check.status, check.message);
    Answer(res, store_.ConsoleSubmit(printer != nullptr ? printer->content : "", title, file->content, ticket),
           "Print job added.", req);
  }

  void Cancel(const httplib::Request& req, httplib::Response& res) const {
    Answer(res, store_.Cancel(req.matches[1]), "Print job cancelled.", req);
  }

  void Delete(const httplib::Request& req, httplib::Response& res) const {
    Answer(res, store_.Delete(req.matches[1]), "Print job deleted.", req);
  }

  void Reprint(const httplib::Request& req, httplib::Response& res) const {
    Answer(res, store_.Reprint(req.matches[1]), "Print job added again.", req);
  }

  void CancelQueued(const httplib::Request& req, httplib::Response& res) const {
    const JobResult result = store_.CancelQueued(req.matches[1]);
    if (result.status != 200) return SendFailure(res, result.status, result.message);
    SendJson(res, 200, Success(result.message));
  }

 private:
  static void Answer(httplib::Response& res, const JobResult& result, const char* message,
                     const httplib::Request& req) {
    SendJobResult(res, result, message, BaseUrl(req));
  }

  Store& store_;
  RecentRequests& recent_;
  Scenarios& scenarios_;
  Inspector& inspector_;
  mutable std::mutex pagesMutex_;
  mutable std::map<std::string, int> pages_;  // job id -> its pages
  std::string token_;
  ConsoleFiles files_;
};

}  // namespace

bool LoadConsoleFiles(const std::string& dir, ConsoleFiles& files, std::string& error) {
  const std::pair<const char*, const char*> kFiles[] = {{"index.html", "text/html; charset=utf-8"},
                                                        {"console.css", "text/css; charset=utf-8"},
                                                        {"console.js", "text/javascript; charset=utf-8"}};
  for (const auto& [name, type] : kFiles) {
    std::string content;
    if (!ReadWholeFile(dir + "/" + name, content)) {
      error = dir + "/" + name + ": the console's files cannot be read";
      return false;
    }
    files.byName[name] = {type, content};
  }
  return true;
}

bool LoadConsoleToken(const std::string& stateDir, std::string& token, std::string& error) {
  const std::string path = stateDir + "/" + kTokenFile;
  std::string stored;
  if (ReadWholeFile(path, stored) && IsToken(Trim(stored))) {
    token = Trim(stored);
    return true;
  }
  token = RandomHex(kTokenBytes);
  if (token.empty()) {
    error = "the random generator failed";
    return false;
  }
  return WritePrivateFile(path, token + "\n", error);
}

std::string ConsoleUrl(int port, const std::string& token) {
  return "https://127.0.0.1:" + std::to_string(port) + paths::kConsolePage + "?token=" + token;
}

bool WriteConsoleUrl(const std::string& stateDir, const std::string& url, std::string& error) {
  return WritePrivateFile(stateDir + "/" + kUrlFile, url + "\n", error);
}

RequestGate InstallConsole(httplib::Server& server, Store& store, RecentRequests& recent, Scenarios& scenarios,
                           Inspector& inspector, std::string token, ConsoleFiles files) {
  using httplib::Request;
  using httplib::Response;
  auto console =
      std::make_shared<const Console>(store, recent, scenarios, inspector, std::move(token), std::move(files));
  server.Get(paths::kConsolePage, [console](const Request& req, Response& res) { console->Page(req, res); });
  // Every other console request was let in (or refused) by its token before its body, by the
  // gate below: a refused one's answer stands. Its answer gets the security headers here.
  using Serve = void (Console::*)(const Request&, Response&) const;
  using ServeBody = void (Console::*)(const Request&, const Body&, int, Response&) const;
  const auto route = [&server, console](const char* method, const char* pattern, Serve serve) {
    const httplib::Server::Handler handler = [console, serve](const Request& req, Response& res) {
      if (Refused()) return;
      Console::SecurityHeaders(res);
      (console.get()->*serve)(req, res);
    };
    if (std::string(method) == "GET") server.Get(pattern, handler);
    if (std::string(method) == "POST") server.Post(pattern, handler);
    if (std::string(method) == "DELETE") server.Delete(pattern, handler);
  };
  // Its body is read here, once the request was let in, up to `limit`: the handler answers what
  // the reading found.
  const auto bodyRoute = [&server, console](const char* pattern, std::size_t limit, ServeBody serve) {
    server.Post(pattern,
                [console, limit, serve](const Request& req, Response& res, const httplib::ContentReader& reader) {
                  Body body;
                  const int status = ReadBody(req, reader, limit, body);
                  if (Refused()) return;
                  Console::SecurityHeaders(res);
                  (console.get()->*serve)(req, body, status, res);
                });
  };
  server.Get(paths::kConsoleFiles, [console](const Request& req, Response& res) {
    CurrentNote().unlisted = true;
    if (Refused()) return;
    Console::SecurityHeaders(res);
    console->File(res, req.matches[1]);
  });
  route("GET", paths::kConsoleState, &Console::State);
  bodyRoute(paths::kConsoleJobs, kSubmitBodyBytes, &Console::Submit);
  route("POST", paths::kConsoleJobCancel, &Console::Cancel);
  route("DELETE", paths::kConsoleJob, &Console::Delete);
  route("GET", paths::kConsoleJobDocument, &Console::Document);
  route("GET", paths::kConsoleRequests, &Console::Requests);
  route("GET", paths::kConsoleRequest, &Console::RequestDetail);
  route("GET", paths::kConsoleRuns, &Console::Runs);
  route("POST", paths::kConsoleJobReprint, &Console::Reprint);
  route("POST", paths::kConsolePrinterCancelQueued, &Console::CancelQueued);
  bodyRoute(paths::kConsoleScenarios, Scenarios::kMaxSpecBytes, &Console::Arm);
  route("DELETE", paths::kConsoleScenario, &Console::Disarm);
  // Before any body is read, every console request but the page's own (which takes its token
  // from the URL) shows the console token.
  return [console](const Request& req, Response& res) {
    if (req.path.rfind(paths::kConsole, 0) != 0) return true;
    return console->Admit(req, res, req.method != "GET");
  };
}

}  // namespace lsvc
