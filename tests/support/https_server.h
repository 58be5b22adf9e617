// A real HTTP/1.1 server on 127.0.0.1 for tests: TLS with the test run's CA (or plain HTTP),
// keep-alive, and handlers that record exactly what arrived. Replies are data, faults included.
// On request it also offers HTTP/2 (ALPN "h2"), as the front ends that connectors meet do.
#ifndef CPTEST_HTTPS_SERVER_H
#define CPTEST_HTTPS_SERVER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cptest {

struct Request {
  std::string requestLine;  // "POST /cloudprint/search HTTP/1.1"
  std::string method;
  std::string target;                    // "/cloudprint/search"
  std::vector<std::string> headerLines;  // as received, in order, without the CRLF
  std::string body;                      // the body bytes as received
  int connection = 0;                    // which TCP connection it came on, counted from 1
  bool http2 = false;    // came as an HTTP/2 stream: only `body` is recorded, header fields are not decoded
  bool answered = true;  // false: the server ended the connection under it without a reply

  // The value of the first header with this name (letter case ignored), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string reason;                                        // default: the usual phrase
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order, before Content-Length
  std::string body;
  int stallMs = 0;                                     // wait this long before answering
  std::size_t dropAfterBodyBytes = std::string::npos;  // send this much of the body, then close
  bool closeAfter = false;                             // close the connection after this reply
  std::size_t repeatBody = 1;                          // send `body` this many times, streamed (large replies)
  std::string raw =
      std::string();  // when set: these bytes are the whole reply, then the connection ends (FIN, no close_notify)
};

using Handler = std::function<Reply(const Request&)>;

// A reply that names the call it answers, {"call":"<call>"}, so a test sees which call got which
// answer (a call's form or its target).
inline Reply CallReply(const std::string& call) {
  Reply reply;
  reply.body = "{\"call\":\"" + call + "\"}";
  return reply;
}

class HttpsServer {
 public:
  enum class Cert { kTrusted, kUntrusted };
  // How the server ends a connection that stayed idle for `idleTimeoutMs`.
  enum class IdleClose {
    kCloseNotify,  // a TLS close_notify, then FIN
    kFin,          // FIN alone (on TLS: no close_notify)
    kReset,        // RST
  };
  struct Options {
    int port = 0;  // 0: any free port
    bool tls = true;
    Cert cert = Cert::kTrusted;
    std::string address = "127.0.0.1";
    // After a reply, how long a connection may wait for its next request; 0: idle connections stay
    // open. A connection's first request is waited for without this bound.
    int idleTimeoutMs = 0;
    IdleClose idleClose = IdleClose::kCloseNotify;
    int maxTlsVersion = 0;  // e.g. TLS1_2_VERSION; 0: the highest OpenSSL speaks
    // Offer "h2" before "http/1.1" in ALPN; a client that takes it is served HTTP/2 (replies
    // with status, headers and body; the fault fields of Reply are HTTP/1.1 only), and an idle
    // HTTP/2 connection is ended with a GOAWAY before the close `idleClose` says.
    bool offerHttp2 = false;
    // Answer the first request on each connection only: every later one is read whole, recorded
    // as not answered, and the connection is ended under it as `idleClose` says, with no reply
    // (a server whose idle timer fired as the request arrived; on HTTP/2, one that went away as
    // it arrived: a GOAWAY that names the stream before it as the last one processed).
    bool closeUnderLaterRequests = false;
  };

  HttpsServer();
  explicit HttpsServer(const Options& options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" + path (http:// for a plain server).
  std::string Url(const std::string& path) const;

  // Replies queued here are used first, in order; then the handler answers (default: 200 "{}").
  void Enqueue(const Reply& reply);
  void SetHandler(Handler handler);

  std::vector<Request> Requests() const;
  int Connections() const;
  // The connections the server ended because they stayed idle, in the order it ended them.
  std::vector<int> IdleClosed() const;
  // The connections on which bytes still arrived after the server had ended them for idleness
  // (a request sent on a dead connection), once per read that brought some.
  std::vector<int> SentAfterIdleClose() const;
  // Blocks until at least `count` requests arrived or `timeoutMs` passed.
  bool WaitForRequests(std::size_t count, int timeoutMs) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = true;
};

// The server of the fixed endpoint port: the login, token and service URLs of the library under
// test all lead here (tests that use it are built with SERVICE_PORT).
HttpsServer::Options EndpointServerOptions();

}  // namespace cptest

#endif
