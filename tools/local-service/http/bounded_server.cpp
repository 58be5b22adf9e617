#include "http/bounded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace lsvc {

using Clock = std::chrono::steady_clock;

struct BoundedServer::Connection {
  enum class Phase { kHandshake, kWaiting, kHead, kBody };
  int fd = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::kHandshake;
  Clock::time_point deadline;
  std::string buffer;     // read from the client, not yet served
  std::size_t taken = 0;  // of it, by the request being served
  std::size_t served = 0;

  ~Connection() {
    if (ssl != nullptr) {
      if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
      ERR_clear_error();
      SSL_free(ssl);
    }
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }
};

namespace {

int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60 * 60 * 1000)));
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, MsUntil(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::string Peer(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

void IpAndPort(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0 || address.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  ip = host;
  port = ntohs(in->sin_port);
}

// What the head read so far says: whole (its length), still coming (0), or past a limit (the
// status to refuse it with).
struct HeadScan {
  std::size_t length = 0;
  int refusal = 0;
};

HeadScan ScanHead(const std::string& buffer) {
  HeadScan scan;
  std::size_t lines = 0;
  std::size_t at = 0;
  const std::size_t limit = std::min(buffer.size(), BoundedServer::kMaxHeadBytes + 1);
  while (at < limit) {
    const std::size_t end = buffer.find('\n', at);
    const std::size_t lineEnd = end == std::string::npos || end >= limit ? limit : end;
    if (lines == 0 && lineEnd - at > BoundedServer::kMaxRequestLineBytes) {
      scan.refusal = 414;
      return scan;
    }
    if (end == std::string::npos || end >= limit) break;
    const std::size_t content = end - at - (end > at && buffer[end - 1] == '\r' ? 1 : 0);
    if (content == 0 && lines > 0) {
      scan.length = end + 1;
      return scan;
    }
    // Blank lines before a request line are skipped, as a client's stray CRLF after a body.
    if (content > 0 || lines > 0) ++lines;
    if (lines > BoundedServer::kMaxHeaderLines + 1) {
      scan.refusal = 431;
      return scan;
    }
    at = end + 1;
  }
  if (buffer.size() > BoundedServer::kMaxHeadBytes) scan.refusal = lines == 0 ? 414 : 431;
  return scan;
}

// The bytes the request served on this thread has read, and may read, head included.
struct ByteBudget {
  std::size_t read = 0;
  std::size_t limit = SIZE_MAX;
};
thread_local ByteBudget* tBudget = nullptr;

// The value of a head's header, by a name in lower case; empty when it is not there.
std::string HeaderValue(const std::string& buffer, std::size_t headLength, const std::string& name) {
  std::size_t at = buffer.find('\n');
  while (at != std::string::npos && at + 1 < headLength) {
    const std::size_t line = at + 1;
    const std::size_t end = buffer.find('\n', line);
    const std::size_t colon = buffer.find(':', line);
    if (colon != std::string::npos && colon < end && colon - line == name.size() &&
        std::equal(name.begin(), name.end(), buffer.begin() + line,
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      std::string value = buffer.substr(colon + 1, end - colon - 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\r") + 1);
      return value;
    }
    at = end;
  }
  return "";
}

// Whether the start of the body behind a whole head is in, so that a worker reading the rest
// waits for no slow client: all of a body up to kBodyAheadBytes, that much of a longer one, the
// last chunk of a chunked one. A head that waits for "100 Continue" is served at once (its sender
// is checked before its body is asked for), as is one whose framing the routes will refuse.
bool BodyAheadIsIn(const std::string& buffer, std::size_t headLength) {
  const std::size_t have = buffer.size() - headLength;
  if (have >= BoundedServer::kBodyAheadBytes) return true;
  if (!HeaderValue(buffer, headLength, "expect").empty()) return true;
  if (!HeaderValue(buffer, headLength, "transfer-encoding").empty()) {
    return have >= 5 && buffer.compare(buffer.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  const std::string length = HeaderValue(buffer, headLength, "content-length");
  if (length.empty() || length.size() > 15 || length.find_first_not_of("0123456789") != std::string::npos) return true;
  return have >= std::min<std::size_t>(std::stoull(length), BoundedServer::kBodyAheadBytes);
}

const char* RefusalText(int status) { return status == 414 ? "URI Too Long" : "Request Header Fields Too Large"; }

// A connection's TLS stream as the server's request handling reads and writes it: first what
// was read ahead while the head came in, then the socket, each wait bounded by the time-outs.
class TlsStream : public httplib::Stream {
 public:
  TlsStream(BoundedServer::Connection& c, time_t readSeconds, time_t writeSeconds)
      : c_(c), read_(std::chrono::seconds(readSeconds)), write_(std::chrono::seconds(writeSeconds)) {}

  bool is_readable() const override { return c_.taken < c_.buffer.size() || SSL_pending(c_.ssl) > 0; }
  bool is_writable() const override { return WaitFor(c_.fd, POLLOUT, Clock::now() + write_); }

  ssize_t read(char* ptr, size_t size) override {
    if (tBudget != nullptr) {
      // The end of what it may send reads as the end of its body: a POST without a length is
      // an empty one, not one that lasts until the client closes.
      if (tBudget->read >= tBudget->limit) return 0;
      size = std::min(size, tBudget->limit - tBudget->read);
    }
    const ssize_t n = Take(ptr, size);
    if (n > 0 && tBudget != nullptr) tBudget->read += static_cast<std::size_t>(n);
    return n;
  }

  ssize_t Take(char* ptr, size_t size) {
    if (c_.taken < c_.buffer.size()) {
      const std::size_t n = std::min(size, c_.buffer.size() - c_.taken);
      std::memcpy(ptr, c_.buffer.data() + c_.taken, n);
      c_.taken += n;
      return static_cast<ssize_t>(n);
    }
    const auto deadline = Clock::now() + read_;
    for (;;) {
      const int n = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (n > 0) return n;
      const int error = SSL_get_error(c_.ssl, n);
      if (error == SSL_ERROR_WANT_READ && WaitFor(c_.fd, POLLIN, deadline)) continue;
      if (error == SSL_ERROR_WANT_WRITE && WaitFor(c_.fd, POLLOUT, deadline)) continue;
      return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + write_;
    for (;;) {
      const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (n > 0) return n;
      const int error = SSL_get_error(c_.ssl, n);
      if (error == SSL_ERROR_WANT_WRITE && WaitFor(c_.fd, POLLOUT, deadline)) continue;
      if (error == SSL_ERROR_WANT_READ && WaitFor(c_.fd, POLLIN, deadline)) continue;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { IpAndPort(c_.fd, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { IpAndPort(c_.fd, true, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  BoundedServer::Connection& c_;
  std::chrono::seconds read_;
  std::chrono::seconds write_;
};

}  // namespace

namespace {

// The server's pool, which tells the server when it is gone: a connection that becomes ready
// after the server stopped serving is closed instead of handed to it.
class ServerPool : public WorkerPool {
 public:
  explicit ServerPool(std::function<void()> gone) : gone_(std::move(gone)) {}
  ~ServerPool() override { gone_(); }

 private:
  std::function<void()> gone_;
};

}  // namespace

BoundedServer::BoundedServer(const std::function<bool(SSL_CTX&)>& setUpTls, RefusalNote refused)
    : httplib::SSLServer(setUpTls), refused_(std::move(refused)) {
  new_task_queue = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    pool_ = new ServerPool([this] {
      std::lock_guard<std::mutex> gone(mutex_);
      pool_ = nullptr;
    });
    return pool_;
  };
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  watcher_ = std::thread([this] { Watch(); });
}

BoundedServer::~BoundedServer() {
  EndWatch();
  close(wake_);
  close(epoll_);
}

void BoundedServer::EndWatch() {
  stopping_ = true;
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // An eventfd's counter does not fill up; the watcher also looks at the flag every 100 ms.
  }
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  parked_.clear();
}

void BoundedServer::Stop() {
  EndWatch();
  stop();
}

bool BoundedServer::WidenBacklog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

void BoundedServer::Resume(Connection* raw) {
  std::unique_ptr<Connection> c(raw);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || pool_ == nullptr) return;
  pool_->enqueue([this, raw = c.release()] { Step(std::unique_ptr<Connection>(raw)); });
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_unique<Connection>();
  connection->fd = sock;
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  connection->ssl = SSL_new(ssl_context());
  if (connection->ssl == nullptr || SSL_set_fd(connection->ssl, sock) != 1) return false;
  connection->deadline = Clock::now() + kHeadSeconds;
  Step(std::move(connection));
  return true;
}

void BoundedServer::Step(std::unique_ptr<Connection> c) {
  using Phase = Connection::Phase;
  bool justServed = false;
  for (;;) {
    if (stopping_) return;
    if (c->phase == Phase::kHandshake) {
      const int n = SSL_accept(c->ssl);
      if (n == 1) {
        c->phase = Phase::kWaiting;
        c->deadline = Clock::now() + kHeadSeconds;
        continue;
      }
      const int error = SSL_get_error(c->ssl, n);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return Park(std::move(c), error == SSL_ERROR_WANT_WRITE);
      }
      return;  // not TLS, or not a client this server can talk to
    }
    // Bytes read ahead (a pipelined request) are looked at before the socket.
    if (!c->buffer.empty()) {
      const HeadScan scan = ScanHead(c->buffer);
      if (scan.refusal != 0) {
        const std::string body = std::string("{\"success\":false,\"message\":\"") + RefusalText(scan.refusal) + "\"}";
        const std::string answer =
            "HTTP/1.1 " + std::to_string(scan.refusal) + " " + RefusalText(scan.refusal) +
            "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        c->buffer.clear();
        TlsStream(*c, read_timeout_sec_, write_timeout_sec_).write(answer.data(), answer.size());
        if (refused_) refused_(scan.refusal, Peer(c->fd));
        return;
      }
      if (scan.length > 0 && BodyAheadIsIn(c->buffer, scan.length)) {
        if (!Serve(*c)) return;
        justServed = true;
        continue;
      }
      if (scan.length > 0) {
        if (c->phase != Phase::kBody) c->deadline = Clock::now() + kHeadSeconds;
        c->phase = Phase::kBody;
      } else if (c->phase == Phase::kWaiting) {
        // Its first byte starts the clock of a later request's head; a first request's head
        // was due within the bound of the handshake already.
        if (c->served > 0) c->deadline = Clock::now() + kHeadSeconds;
        c->phase = Phase::kHead;
      }
    }
    char chunk[16 * 1024];
    const int n = SSL_read(c->ssl, chunk, sizeof chunk);
    if (n > 0) {
      c->buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(c->ssl, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // A busy client sends its next request at once: it is served on this worker, without a
      // round through the watcher. One that does not is parked.
      if (justServed && error == SSL_ERROR_WANT_READ && WaitFor(c->fd, POLLIN, Clock::now() + kLinger)) {
        justServed = false;
        continue;
      }
      return Park(std::move(c), error == SSL_ERROR_WANT_WRITE);
    }
    return;  // the client closed the connection, or broke it
  }
}

void BoundedServer::LimitBodyBytes(std::size_t bytes) {
  if (tBudget != nullptr) tBudget->limit = tBudget->read + std::min(bytes, SIZE_MAX - tBudget->read);
}

bool BoundedServer::Serve(Connection& c) {
  TlsStream stream(c, read_timeout_sec_, write_timeout_sec_);
  ByteBudget budget;
  tBudget = &budget;
  struct Unset {
    ~Unset() { tBudget = nullptr; }
  } unset;
  bool closed = false;
  const bool last = c.served + 1 >= keep_alive_max_count_;
  SSL* ssl = c.ssl;
  const bool ok = process_request(stream, last, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
  c.buffer.erase(0, c.taken);
  c.taken = 0;
  if (!ok || closed || last || stopping_) return false;
  ++c.served;
  c.phase = Connection::Phase::kWaiting;
  c.deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  return true;
}

void BoundedServer::Park(std::unique_ptr<Connection> c, bool forWrite) {
  if (stopping_ || Clock::now() >= c->deadline) return;
  const int fd = c->fd;
  std::lock_guard<std::mutex> lock(mutex_);
  epoll_event event{};
  event.events = (forWrite ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
  event.data.fd = fd;
  parked_[fd] = std::move(c);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) parked_.erase(fd);
}

void BoundedServer::Watch() {
  std::vector<epoll_event> events(256);
  auto swept = Clock::now();
  while (!stopping_) {
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
    std::vector<std::unique_ptr<Connection>> ready;
    std::vector<std::unique_ptr<Connection>> late;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) continue;
        const auto found = parked_.find(fd);
        if (found == parked_.end()) continue;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ready.push_back(std::move(found->second));
        parked_.erase(found);
      }
      const auto now = Clock::now();
      if (now - swept >= std::chrono::milliseconds(100)) {
        swept = now;
        for (auto it = parked_.begin(); it != parked_.end();) {
          if (it->second->deadline > now) {
            ++it;
            continue;
          }
          epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
          late.push_back(std::move(it->second));
          it = parked_.erase(it);
        }
      }
    }
    // Late ones are closed here, outside the lock; ready ones go on, each on a worker.
    late.clear();
    for (auto& c : ready) Resume(c.release());
  }
}

}  // namespace lsvc
