#include "routes/scenario_effects.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/worker_pool.h"
#include "http/answers.h"
#include "http/body.h"
#include "http/request_note.h"

namespace lsvc {
namespace {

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
  while (!Stopping() && std::chrono::steady_clock::now() < until && !ClientGone(req)) {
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

}  // namespace

// Serves a call as the armed scenarios for it have it: a chosen answer instead of the call's
// own, a late one, a replaced document, a connection that drops.
void WithScenarios(const httplib::Request& req, httplib::Response& res, Scenarios& scenarios, const std::string& call,
                   const std::string& job, const std::function<void()>& serve) {
  if (const std::optional<Scenario> fired = scenarios.Take("status", call, job)) {
    MarkScenario(*fired);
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
      MarkScenario(*late);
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
        MarkScenario(*replaced);
        res.body = kNotPdf;
      }
    }
  }
  if (const std::optional<Scenario> dropped = scenarios.Take("drop", call, job)) {
    MarkScenario(*dropped);
    CutAnswer(req, res, dropped->cutAt);
  }
}

}  // namespace lsvc
