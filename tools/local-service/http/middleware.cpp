#include "http/middleware.h"

#include <openssl/ssl.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "base/clock.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "http/answers.h"
#include "http/request_note.h"

namespace lsvc {
namespace {

// What an inspector row keeps of a request at most: a few header lines and fields of bounded
// length; what is left out is said.
constexpr std::size_t kRowHeaderLines = 40;
constexpr std::size_t kRowHeaderLineBytes = 512;
constexpr std::size_t kRowFields = 40;
constexpr std::size_t kRowFieldBytes = 512;

std::string LeftOut(std::size_t lines, std::size_t bytes, const char* what) {
  return "(" + std::to_string(lines) + " more " + what + ", " + std::to_string(bytes) + " bytes, left out)\n";
}

InspectedRequest Inspect(const httplib::Request& req, const httplib::Response& res, const std::string& call) {
  RequestNote& note = CurrentNote();
  InspectedRequest r;
  r.lastMs = r.firstMs = NowMs();
  r.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - note.started).count();
  r.account = ForLog(note.account.empty() && note.kind == "console" ? "console" : note.account, 120);
  r.call = call;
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

void Route(httplib::Server& server, const std::string& pattern, const BodyLimit& limit, const BodyHandler& handler) {
  server.Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    if (!Refused()) handler(req, Body{}, res);
  });
  server.Post(pattern, [limit, handler](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    Body body;
    const int status = ReadBody(req, reader, limit(req), body);
    if (Refused()) return;
    if (status != 0) {
      SendFailure(res, status, StatusText(status));
      if (status == 503) res.set_header("Retry-After", "1");
      return EndAfterAnswer(req, res);
    }
    handler(req, body, res);
  });
}

void InstallMiddleware(httplib::Server& server, Admission admission, Scenarios& scenarios, ServiceLog& log,
                       RecentRequests& recent, Inspector& inspector) {
  using httplib::Request;
  using httplib::Response;
  // The checks run once per request, before its body: from the handler of "Expect:
  // 100-continue" when the client waits for one (a refused client then sends no body at all),
  // else before routing. A refused request's connection ends with its answer, so its body is
  // never read.
  server.set_expect_100_continue_handler([admit = admission.admit](const Request& req, Response& res) {
    if (admit(req, res)) return 100;
    EndAfterAnswer(req, res);
    return res.status;
  });
  server.set_pre_routing_handler([admit = admission.admit](const Request& req, Response& res) {
    if (req.get_header_value("Expect") == "100-continue") return httplib::Server::HandlerResponse::Unhandled;
    if (admit(req, res)) return httplib::Server::HandlerResponse::Unhandled;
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
  server.set_logger(
      [&log, &recent, &inspector, &scenarios, name = admission.name](const Request& req, const Response& res) {
        EndConnection();
        // The answer is out: from now on the connection is idle, until its next request.
        if (req.ssl != nullptr && CurrentNote().endConnection == nullptr) {
          if (const std::optional<Scenario> idle = scenarios.ConnectionIdle(SSL_get_fd(req.ssl))) MarkScenario(*idle);
        }
        if (CurrentNote().quiet && res.status == 200) {
          CurrentNote() = RequestNote{};
          return;
        }
        if (!(CurrentNote().unlisted && res.status < 400)) {
          recent.Add(RecentRequest{NowMs(), ForLog(req.method, 16), ForLog(req.path), res.status, CurrentNote().kind,
                                   CurrentNote().scenario});
        }
        std::string line = req.remote_addr + ":" + std::to_string(req.remote_port) + " " + ForLog(req.method, 16) +
                           " " + ForLog(req.path) + " " + std::to_string(res.status) + " " +
                           std::to_string(res.body.size()) + " " + ForLog(CurrentNote().account, 120);
        if (!CurrentNote().text.empty()) line += " (" + ForLog(CurrentNote().text, 200, true) + ")";
        if (!CurrentNote().scenario.empty()) line += " (" + ForLog(CurrentNote().scenario, 400, true) + ")";
        log.Line(line);
        // The console's own page and files are no request worth a look.
        if (!(CurrentNote().unlisted && res.status < 400)) inspector.Record(Inspect(req, res, name(req)));
        CurrentNote() = RequestNote{};
      });
}

}  // namespace lsvc
