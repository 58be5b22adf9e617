// The HTTPS server with every connection bounded before it costs a worker. A connection holds no
// thread while it does its TLS handshake, while it sends its request's headers or while it sits
// idle between requests: those steps are taken without blocking, and between them the connection
// waits in one watcher thread (epoll). A worker serves it only once a whole head is in: the
// request line, at most kMaxHeaderLines header lines, kMaxHeadBytes in all, within
// kHeadSeconds of its first byte (of the handshake, for a connection's first request), and the
// first kBodyAheadBytes of its body (all of a smaller one) within kHeadSeconds of the head's end,
// unless it waits for "100 Continue". A head that grows past a limit is answered 414 or 431 and
// the connection ends; a head or a body that is late is dropped.
#ifndef CLOUDPRINT_LOCAL_SERVICE_BOUNDED_SERVER_H
#define CLOUDPRINT_LOCAL_SERVICE_BOUNDED_SERVER_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/worker_pool.h"

namespace lsvc {

class BoundedServer : public httplib::SSLServer {
 public:
  static constexpr std::size_t kMaxRequestLineBytes = 8 * 1024;
  static constexpr std::size_t kMaxHeadBytes = 32 * 1024;
  static constexpr std::size_t kMaxHeaderLines = 100;
  // From the handshake's first byte to its end, from its end to a whole first request head, and
  // from a later request's first byte to the end of its head.
  // The same bound holds from the end of a head to the end of the start of its body.
  static constexpr auto kHeadSeconds = std::chrono::seconds(5);
  // Of a body, what must be in before a worker takes the request: every call but a document's
  // upload fits, so a body sent a byte at a time holds no worker.
  static constexpr std::size_t kBodyAheadBytes = 64 * 1024;
  // How long a worker waits for a kept-alive client's next request before it parks the
  // connection in the watcher.
  static constexpr auto kLinger = std::chrono::milliseconds(2);

  // `refused` hears of every head answered 414/431 here, for the log: the status and the peer.
  using RefusalNote = std::function<void(int status, const std::string& peer)>;

  BoundedServer(const std::function<bool(SSL_CTX&)>& setUpTls, RefusalNote refused);
  ~BoundedServer() override;

  // From the request being served on this thread, at most `bytes` more are read: what its
  // routes take, and the framing of chunks around it. Past it the request is cut off.
  static void LimitBodyBytes(std::size_t bytes);

  // Closes the connections that wait, then stops the server as stop() does.
  void Stop();
  // A deeper queue of connections not yet accepted than the server's own, after a bind: many
  // clients connecting at once are not turned away.
  bool WidenBacklog(int backlog);

  struct Connection;

 private:
  bool process_and_close_socket(socket_t sock) override;

  // Takes the connection as far as it goes without blocking: handshake, head, a request served by
  // the routes; then it waits in the watcher, or ends.
  void Step(std::unique_ptr<Connection> connection);
  // Serves one request whose head is in; false when the connection ends with it.
  bool Serve(Connection& connection);
  void Park(std::unique_ptr<Connection> connection, bool forWrite);
  void Watch();
  // Hands the connection to a worker, or closes it once the server stops serving.
  void Resume(Connection* connection);
  void EndWatch();

  RefusalNote refused_;
  WorkerPool* pool_ = nullptr;  // the server's, while it listens
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends the watcher's wait
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<int, std::unique_ptr<Connection>> parked_;
  std::thread watcher_;
};

}  // namespace lsvc

#endif
