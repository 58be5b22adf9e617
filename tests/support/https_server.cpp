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
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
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
    if (ssl && NegotiatedHttp2(ssl.get())) {
      ServeHttp2(conn, number);
      Close(fd);
      return;
    }
    for (int onConnection = 0; !stopping; ++onConnection) {
      size_t end;
      while ((end = conn.pending.find("\r\n\r\n")) == std::string::npos) {
        // Idle is the wait for a later request: a slow client (one under valgrind) may take
        // longer than the idle time-out from its handshake to its first request.
        if (!conn.ReadMore(onConnection > 0 && conn.pending.empty())) {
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

      if (options.closeUnderLaterRequests && onConnection > 0) {
        request.answered = false;
        Record(request);
        EndConnection(conn);
        Close(fd);
        return;
      }
      const Reply reply = TakeReply(request);
      if (!Stall(reply)) break;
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

  void Record(const Request& request) {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(request);
    changed.notify_all();
  }

  // Records the request and picks its reply: the queue's first, else the handler's.
  Reply TakeReply(const Request& request) {
    Reply reply;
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
    return reply;
  }

  // Waits out the reply's stall; false when the server stops meanwhile.
  bool Stall(const Reply& reply) {
    if (reply.stallMs <= 0) return true;
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::milliseconds(reply.stallMs), [this] { return stopping.load(); });
    return !stopping;
  }

  // Ends an idle connection the way the options say, and records it.
  void CloseIdle(Conn& conn, int number) {
    EndConnection(conn);
    std::lock_guard<std::mutex> guard(lock);
    idleClosed.push_back(number);
  }

  // Ends the connection the way `idleClose` says; the caller closes the socket.
  void EndConnection(Conn& conn) {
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
  }

  static bool NegotiatedHttp2(SSL* ssl) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
  }

  // HTTP/2, as far as a client's plain requests need it: the client's header blocks are skipped
  // (a request is its stream's DATA), replies go out as literal header fields (no HPACK table,
  // no Huffman) and DATA frames. The frames are RFC 9113's.
  enum FrameType : unsigned char { kData = 0, kHeaders = 1, kSettings = 4, kPing = 6, kGoAway = 7 };
  enum FrameFlag : unsigned char { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8 };
  static constexpr size_t kFrameHeaderSize = 9;
  static constexpr size_t kMaxFramePayload = 16384;

  static std::string Frame(unsigned char type, unsigned char flags, uint32_t stream, const std::string& payload) {
    std::string frame;
    const size_t size = payload.size();
    frame += static_cast<char>((size >> 16) & 0xff);
    frame += static_cast<char>((size >> 8) & 0xff);
    frame += static_cast<char>(size & 0xff);
    frame += static_cast<char>(type);
    frame += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((stream >> shift) & 0xff);
    return frame + payload;
  }

  // An HPACK integer with a prefix of `bits` bits after `first` (RFC 7541, 5.1).
  static void AddHpackInteger(std::string& block, unsigned char first, int bits, size_t value) {
    const size_t limit = (1u << bits) - 1;
    if (value < limit) {
      block += static_cast<char>(first | value);
      return;
    }
    block += static_cast<char>(first | limit);
    for (value -= limit; value >= 128; value /= 128) block += static_cast<char>(0x80 | (value % 128));
    block += static_cast<char>(value);
  }
  static void AddHpackString(std::string& block, const std::string& text) {
    AddHpackInteger(block, 0, 7, text.size());
    block += text;
  }

  std::string Http2HeaderBlock(const Reply& reply) {
    constexpr size_t kStatusIndex = 8;  // ":status: 200" in the static table; its name for others
    constexpr size_t kContentLengthIndex = 28;
    std::string block;
    if (reply.status == 200) {
      AddHpackInteger(block, 0x80, 7, kStatusIndex);
    } else {
      AddHpackInteger(block, 0x00, 4, kStatusIndex);  // literal, not indexed, indexed name
      AddHpackString(block, std::to_string(reply.status));
    }
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      hasLength = hasLength || lower == "content-length";
      block += '\0';  // literal, not indexed, new name
      AddHpackString(block, lower);
      AddHpackString(block, value);
    }
    if (!hasLength) {
      AddHpackInteger(block, 0x00, 4, kContentLengthIndex);
      AddHpackString(block, std::to_string(reply.body.size() * reply.repeatBody));
    }
    return block;
  }

  bool WriteHttp2Reply(Conn& conn, uint32_t stream, const Reply& reply) {
    std::string body;
    for (size_t i = 0; i < reply.repeatBody; ++i) body += reply.body;
    const unsigned char headersFlags = kEndHeaders | (body.empty() ? kEndStream : 0);
    if (!conn.Write(Frame(kHeaders, headersFlags, stream, Http2HeaderBlock(reply)))) return false;
    for (size_t at = 0; at < body.size(); at += kMaxFramePayload) {
      const std::string piece = body.substr(at, kMaxFramePayload);
      const bool last = at + piece.size() == body.size();
      if (!conn.Write(Frame(kData, last ? kEndStream : 0, stream, piece))) return false;
    }
    return true;
  }

  // Reads until `conn.pending` holds `size` bytes; `idle` when nothing is under way.
  static bool ReadAtLeast(Conn& conn, size_t size, bool idle) {
    while (conn.pending.size() < size) {
      if (!conn.ReadMore(idle && conn.pending.empty())) return false;
    }
    return true;
  }

  void ServeHttp2(Conn& conn, int number) {
    static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (!ReadAtLeast(conn, kPreface.size(), false) || conn.pending.compare(0, kPreface.size(), kPreface) != 0) return;
    conn.pending.erase(0, kPreface.size());
    if (!conn.Write(Frame(kSettings, 0, 0, std::string()))) return;
    std::map<uint32_t, std::string> open;  // stream -> request body so far
    uint32_t lastStream = 0;               // the latest stream answered
    while (!stopping) {
      if (!ReadAtLeast(conn, kFrameHeaderSize, open.empty() && lastStream > 0)) {
        if (conn.idleExpired) {
          conn.Write(GoAway(lastStream));
          CloseIdle(conn, number);
          if (options.idleClose != IdleClose::kReset) WatchAfterClose(conn.fd, number);
        }
        return;
      }
      const auto* head = reinterpret_cast<const unsigned char*>(conn.pending.data());
      const size_t size = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
      const unsigned char type = head[3];
      const unsigned char flags = head[4];
      const uint32_t stream =
          ((uint32_t{head[5]} & 0x7f) << 24) | (uint32_t{head[6]} << 16) | (uint32_t{head[7]} << 8) | head[8];
      if (!ReadAtLeast(conn, kFrameHeaderSize + size, false)) return;
      std::string payload = conn.pending.substr(kFrameHeaderSize, size);
      conn.pending.erase(0, kFrameHeaderSize + size);
      if ((type == kData || type == kHeaders) && (flags & kPadded) != 0 && !payload.empty()) {
        const size_t padding = static_cast<unsigned char>(payload[0]);
        payload = payload.substr(1, payload.size() - 1 - std::min(padding, payload.size() - 1));
      }
      switch (type) {
        case kHeaders:
          open[stream];
          break;
        case kData:
          open[stream] += payload;
          break;
        case kSettings:
          if ((flags & kAck) == 0 && !conn.Write(Frame(kSettings, kAck, 0, std::string()))) return;
          continue;
        case kPing:
          if ((flags & kAck) == 0 && !conn.Write(Frame(kPing, kAck, 0, payload))) return;
          continue;
        case kGoAway:
          return;
        default:
          continue;
      }
      if ((flags & kEndStream) == 0) continue;
      Request request;
      request.requestLine = "HTTP/2";
      request.connection = number;
      request.http2 = true;
      request.body = open[stream];
      open.erase(stream);
      if (options.closeUnderLaterRequests && lastStream != 0) {
        // Gone away as the request arrived: the GOAWAY says it was not processed.
        request.answered = false;
        Record(request);
        conn.Write(GoAway(lastStream));
        EndConnection(conn);
        return;
      }
      const Reply reply = TakeReply(request);
      if (!Stall(reply) || !WriteHttp2Reply(conn, stream, reply)) return;
      lastStream = stream;
    }
  }

  // GOAWAY: the latest stream the server processed, then NO_ERROR.
  static std::string GoAway(uint32_t lastStream) {
    std::string payload(8, '\0');
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((lastStream >> (24 - 8 * i)) & 0xff);
    return Frame(kGoAway, 0, 0, payload);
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

namespace {

// The server's preference, as a front end that speaks both has it: "h2", else "http/1.1".
int SelectHttp2First(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                     unsigned int offeredLength, void*) {
  static const unsigned char kPreferred[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kPreferred, sizeof kPreferred - 1, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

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
    if (options.offerHttp2) SSL_CTX_set_alpn_select_cb(impl_->ctx.get(), SelectHttp2First, nullptr);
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
