#include "routes/api.h"

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "http/bounded_server.h"
#include "routes/calls.h"
#include "routes/paths.h"
#include "routes/scenario_effects.h"

namespace lsvc {
namespace {

// The body a request may send before it is refused: only the calls that read their own body
// (by their routes' content readers) take more than a small one, and none takes chunks it has
// not been let in to send.
std::size_t MostBodyBytes(const httplib::Request& req) {
  if (req.method != "POST") return kSmallBodyBytes;
  if (req.path == paths::kConsoleJobs) return kSubmitBodyBytes;
  if (req.path == paths::kConsoleScenarios) return Scenarios::kMaxSpecBytes;
  std::string argument;
  const Call* call = FindCall(req.path, argument);
  return call != nullptr ? call->bodyBytes : kSmallBodyBytes;
}

bool ReadsItsOwnBody(const httplib::Request& req) {
  std::string argument;
  return req.method == "POST" &&
         (req.path == paths::kConsoleJobs || req.path == paths::kConsoleScenarios || req.path == paths::kLogin ||
          req.path == paths::kToken || FindCall(req.path, argument) != nullptr);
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
  if (announced > MostBodyBytes(req) && !(announced == kChunked && ReadsItsOwnBody(req))) {
    return refuse(413, StatusText(413));
  }
  // A multipart body is taken apart as it comes in: its length bounds what that holds.
  if (announced == kChunked && req.is_multipart_form_data())
    return refuse(411, "A multipart body needs a Content-Length");
  // The route reads no more than its limit, and the chunks' framing around it.
  BoundedServer::LimitBodyBytes(announced == kChunked ? MostBodyBytes(req) + MostBodyBytes(req) / 8 + 4096 : announced);
  if (req.path.rfind(paths::kCalls, 0) == 0) {
    std::string argument;
    const Call* call = FindCall(req.path, argument);
    if (call == nullptr) {
      SendFailure(res, 404, StatusText(404));
      return false;
    }
    const auto rotateNow = [&scenarios, call, &argument] {
      const std::optional<Scenario> fired = scenarios.Take("rotate", call->name, argument);
      if (fired) MarkScenario(*fired);
      return fired.has_value();
    };
    CurrentNote().caller = signIns.Authorize(req.get_header_value("Authorization"),
                                             req.has_header("X-CloudPrint-Proxy"), call->mayRotate, rotateNow);
    // Only a caller the service knows spends a firing; its access token then ends here and now.
    if (CurrentNote().caller.ok) {
      if (const std::optional<Scenario> fired = scenarios.Take("expire-tokens", call->name, argument)) {
        MarkScenario(*fired);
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

// The inspector's name for a request: its cloud print call, the login or the token endpoint, or
// its path.
std::string CallName(const httplib::Request& req) {
  if (CurrentNote().call != nullptr) return CurrentNote().call->name;
  if (req.path == paths::kLogin) return kLoginName;
  if (req.path == paths::kToken) return kTokenName;
  std::string argument;
  const Call* call = FindCall(req.path, argument);
  return call != nullptr ? call->name : ForLog(req.path);
}

}  // namespace

void InstallRoutes(httplib::Server& server, Store& store, SignIns& signIns, Scenarios& scenarios, ServiceLog& log,
                   RecentRequests& recent, Inspector& inspector, RequestGate consoleGate) {
  using httplib::Request;
  using httplib::Response;
  Route(server, paths::kLogin, MostBodyBytes,
        [&signIns, &scenarios](const Request& req, const Body& body, Response& res) {
          WithScenarios(req, res, scenarios, kLoginName, "", [&] { Login(Form(req, body), res, signIns); });
        });
  Route(server, paths::kToken, MostBodyBytes,
        [&signIns, &scenarios](const Request& req, const Body& body, Response& res) {
          WithScenarios(req, res, scenarios, kTokenName, "", [&] { TokenGrant(Form(req, body), res, signIns); });
        });
  Route(server, paths::kCallsPattern, MostBodyBytes,
        [&store, &signIns, &scenarios](const Request& req, const Body& body, Response& res) {
          ServeCall(req, body, res, store, signIns, scenarios);
        });
  Admission admission;
  admission.admit = [&signIns, &scenarios, consoleGate](const Request& req, Response& res) {
    return Admit(req, res, signIns, scenarios, consoleGate);
  };
  admission.bodyLimit = MostBodyBytes;
  admission.name = CallName;
  InstallMiddleware(server, std::move(admission), scenarios, log, recent, inspector);
}

}  // namespace lsvc
