#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/test_pki.h"
#include "util/openssl_handles.h"

namespace cptest {

std::string Request::Header(const std::string& name) const {
  for (const auto& line : headerLines) {
    const size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t start = colon + 1;
      while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
      return line.substr(start);
    }
  }
  return std::string();
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& line : headerLines) {
    const size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) return true;
  }
  return false;
}

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

struct HttpsServer::Impl {
  Options options;
  cloudprint::Owned<SSL_CTX> ctx;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::deque<Reply> queue;
  Handler handler;
  std::vector<Request> requests;
  int connections = 0;
  std::vector<int> idleClosed;
  std::vector<int> sentAfterClose;
  std::vector<int> openFds;
  std::thread acceptor;
  std::vector<std::thread> workers;

  // One connection: the socket, and TLS on top when the server speaks it.
  struct Conn {
    int fd;
    SSL* ssl;
    Impl* impl;
    std::string pending;

    bool idleExpired = false;

    // Waits for readable data, giving up when the server stops or, with `idle`, when the
    // connection stayed idle for the server's idle time-out.
    bool WaitReadable(bool idle) {
      if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(impl->options.idleTimeoutMs);
      while (!impl->stopping) {
        int waitMs = 50;
        if (idle && impl->options.idleTimeoutMs > 0) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                  .count();
          if (left <= 0) {
            idleExpired = true;
            return false;
          }
          waitMs = static_cast<int>(std::min<long long>(left, 50));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, waitMs);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
      }
      return false;
    }
    bool ReadMore(bool idle = false) {
      if (!WaitReadable(idle)) return false;
      char buffer[16384];
      const int n =
          ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer) : static_cast<int>(recv(fd, buffer, sizeof buffer, 0));
      if (n <= 0) return false;
      pending.append(buffer, static_cast<size_t>(n));
      return true;
    }
    bool Write(const std::string& data) {
      size_t done = 0;
      while (done < data.size()) {
        const int n = ssl != nullptr ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                                     : static_cast<int>(send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    }
  };

  void Serve(int fd, int number) {
    cloudprint::Owned<SSL> ssl;
    if (options.tls) {
      ssl.reset(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      pollfd p{fd, POLLIN, 0};
      while (!stopping && poll(&p, 1, 50) == 0) {
      }
      if (stopping || SSL_accept(ssl.get()) != 1) {
        Close(fd);
        return;
      }
    }
    Conn conn{fd, ssl.get(), this, std::string()};
    while (!stopping) {
      size_t end;
      while ((end = conn.pending.find("\r\n\r\n")) == std::string::npos) {
        if (!conn.ReadMore(conn.pending.empty())) {
          if (conn.idleExpired) {
            CloseIdle(conn, number);
            if (options.idleClose != IdleClose::kReset) WatchAfterClose(fd, number);
          }
          Close(fd);
          return;
        }
      }
      Request request;
      request.connection = number;
      const std::string head = conn.pending.substr(0, end);
      conn.pending.erase(0, end + 4);
      size_t lineStart = 0;
      bool first = true;
      while (lineStart <= head.size()) {
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) lineEnd = head.size();
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
          request.requestLine = line;
          first = false;
        } else {
          request.headerLines.push_back(line);
        }
        lineStart = lineEnd + 2;
      }
      const size_t sp1 = request.requestLine.find(' ');
      const size_t sp2 = request.requestLine.find(' ', sp1 + 1);
      request.method = request.requestLine.substr(0, sp1);
      request.target = request.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string lengthText = request.Header("Content-Length");
      const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
      if (strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0) {
        conn.Write("HTTP/1.1 100 Continue\r\n\r\n");
      }
      while (conn.pending.size() < length) {
        if (!conn.ReadMore()) {
          Close(fd);
          return;
        }
      }
      request.body = conn.pending.substr(0, length);
      conn.pending.erase(0, length);

      Reply reply;
      {
        std::unique_lock<std::mutex> guard(lock);
        requests.push_back(request);
        changed.notify_all();
        if (!queue.empty()) {
          reply = queue.front();
          queue.pop_front();
        } else if (handler) {
          Handler h = handler;
          guard.unlock();
          reply = h(request);
        } else {
          reply.body = "{}";
        }
      }
      if (reply.stallMs > 0) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::milliseconds(reply.stallMs), [this] { return stopping.load(); });
        if (stopping) break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        (reply.reason.empty() ? Reason(reply.status) : reply.reason) + "\r\n";
      bool hasLength = false;
      for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || strcasecmp(name.c_str(), "Content-Length") == 0;
      }
      if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size() * reply.repeatBody) + "\r\n";
      out += "\r\n";
      if (!reply.raw.empty()) {
        conn.Write(reply.raw);
        shutdown(fd, SHUT_WR);  // the end of the stream, with no close_notify before it
        WaitForPeerClose(fd);
        Close(fd);
        return;
      }
      const bool drop = reply.dropAfterBodyBytes != std::string::npos;
      bool written = conn.Write(out);
      if (drop) {
        written = written && conn.Write(reply.body.substr(0, reply.dropAfterBodyBytes));
      } else {
        for (size_t i = 0; written && i < reply.repeatBody; ++i) written = conn.Write(reply.body);
      }
      if (!written || drop || reply.closeAfter || strcasecmp(request.Header("Connection").c_str(), "close") == 0) {
        break;
      }
    }
    if (ssl && !stopping) SSL_shutdown(ssl.get());
    Close(fd);
  }

  // Ends an idle connection the way the options say, and records it.
  void CloseIdle(Conn& conn, int number) {
    switch (options.idleClose) {
      case IdleClose::kCloseNotify:
        if (conn.ssl != nullptr) SSL_shutdown(conn.ssl);
        shutdown(conn.fd, SHUT_WR);
        break;
      case IdleClose::kFin:
        shutdown(conn.fd, SHUT_WR);
        break;
      case IdleClose::kReset: {
        const linger abort{1, 0};
        setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    idleClosed.push_back(number);
  }

  // After an idle close the socket stays open a while (as it would in a kernel that has not yet
  // seen the client's answer), so that a request the client still sends on it arrives and is
  // counted instead of being lost to a reset. It ends when the client closes its side.
  void WatchAfterClose(int fd, int number) {
    char buffer[4096];
    for (int i = 0; i < 40 && !stopping; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      std::lock_guard<std::mutex> guard(lock);
      sentAfterClose.push_back(number);
    }
  }

  // Lets the client read all that was sent before the socket goes: closing with unread request
  // bytes would turn the FIN into a reset.
  void WaitForPeerClose(int fd) {
    char buffer[4096];
    for (int i = 0; i < 40 && !stopping; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  void Close(int fd) {
    {
      std::lock_guard<std::mutex> guard(lock);
      for (auto it = openFds.begin(); it != openFds.end(); ++it) {
        if (*it == fd) {
          openFds.erase(it);
          break;
        }
      }
    }
    close(fd);
  }

  void Accept() {
    // A write to a connection the client has gone from fails with EPIPE rather than end the test
    // process; the workers started here inherit this. Only the server's threads: a SIGPIPE in the
    // library's own thread still ends the test, as it would end a connector.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      // A reply goes out as a head and a body in two writes; without this the body waits for the
      // client's delayed acknowledgement of the head, some 40 ms per call.
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard<std::mutex> guard(lock);
      const int number = ++connections;
      openFds.push_back(fd);
      workers.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }
};

HttpsServer::HttpsServer() : HttpsServer(Options()) {}

HttpsServer::HttpsServer(const Options& options) : impl_(new Impl) {
  impl_->options = options;
  tls_ = options.tls;
  if (options.tls) {
    const std::string dir = PkiDir();
    const std::string base = dir + (options.cert == Cert::kTrusted ? "/server" : "/untrusted");
    impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (impl_->ctx && options.maxTlsVersion != 0)
      SSL_CTX_set_max_proto_version(impl_->ctx.get(), options.maxTlsVersion);
    if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx.get(), (base + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx.get(), (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load " + base + ".pem");
    }
  }
  impl_->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  inet_pton(AF_INET, options.address.c_str(), &address.sin_addr);
  // A fixed port may still be held by another test process for a moment (tests of other build
  // folders run beside ours); wait for it rather than fail.
  int bound = bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  for (int attempt = 0; bound != 0 && errno == EADDRINUSE && options.port != 0 && attempt < 300; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bound = bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || listen(impl_->listenFd, 64) != 0) {
    const std::string why = std::strerror(errno);
    close(impl_->listenFd);
    throw std::runtime_error("test server: cannot listen on " + options.address + ":" + std::to_string(options.port) +
                             ": " + why);
  }
  socklen_t size = sizeof address;
  getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

HttpsServer::~HttpsServer() {
  impl_->stopping = true;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->changed.notify_all();
    for (int fd : impl_->openFds) shutdown(fd, SHUT_RDWR);
  }
  impl_->acceptor.join();
  close(impl_->listenFd);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

std::string HttpsServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + impl_->options.address + ":" + std::to_string(port_) + path;
}

void HttpsServer::Enqueue(const Reply& reply) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->queue.push_back(reply);
}

void HttpsServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->handler = std::move(handler);
}

std::vector<Request> HttpsServer::Requests() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->requests;
}

int HttpsServer::Connections() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->connections;
}

std::vector<int> HttpsServer::IdleClosed() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->idleClosed;
}

std::vector<int> HttpsServer::SentAfterIdleClose() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->sentAfterClose;
}

bool HttpsServer::WaitForRequests(std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(impl_->lock);
  return impl_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return impl_->requests.size() >= count; });
}

HttpsServer::Options EndpointServerOptions() {
  HttpsServer::Options options;
  options.port = CPTEST_PORT;
  return options;
}

}  // namespace cptest
