// The benchmarks' service on loopback: HTTPS/1.1 with keep-alive, a thread per connection.
// Every request gets a 31-byte JSON answer, except "/download/<bytes>", which streams that many
// bytes. Usage: cloudprint-bench-server <pki-dir>. It makes a fresh CA and server certificate in
// <pki-dir>, prints its port on a line of its own, and serves until its standard input ends (the
// benchmark holds the other end, so the server goes when the benchmark does).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/test_pki.h"
#include "util/openssl_handles.h"

namespace {

constexpr char kJsonReply[] = "{\"success\":true,\"message\":\"OK\"}";
constexpr char kDownloadPrefix[] = "/download/";
constexpr size_t kChunkSize = 64 << 10;

bool WriteAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The value of a header in a request head, or "" (names compared without regard to case).
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t length = std::strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const char* line = head.c_str() + at + 2;
    if (strncasecmp(line, name, length) != 0 || line[length] != ':') continue;
    size_t start = at + 2 + length + 1;
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  return std::string();
}

bool Answer(SSL* ssl, const std::string& target) {
  if (target.rfind(kDownloadPrefix, 0) == 0) {
    size_t left = std::strtoull(target.c_str() + std::strlen(kDownloadPrefix), nullptr, 10);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " + std::to_string(left) + "\r\n\r\n";
    if (!WriteAll(ssl, head.data(), head.size())) return false;
    static const std::string chunk(kChunkSize, 'p');
    while (left > 0) {
      const size_t piece = left < chunk.size() ? left : chunk.size();
      if (!WriteAll(ssl, chunk.data(), piece)) return false;
      left -= piece;
    }
    return true;
  }
  // Head and body in one record, as a service answering a small call does.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: " +
                            std::to_string(sizeof kJsonReply - 1) + "\r\n\r\n" + kJsonReply;
  return WriteAll(ssl, reply.data(), reply.size());
}

void Serve(SSL_CTX* ctx, int fd) {
  cloudprint::Owned<SSL> ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) == 1) {
    std::string pending;
    char buffer[16384];
    for (;;) {
      size_t end;
      bool open = true;
      while (open && (end = pending.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        open = n > 0;
        if (open) pending.append(buffer, static_cast<size_t>(n));
      }
      if (!open) break;
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      const size_t length = std::strtoull(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
      while (open && pending.size() < length) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        open = n > 0;
        if (open) pending.append(buffer, static_cast<size_t>(n));
      }
      if (!open) break;
      pending.erase(0, length);
      const size_t targetStart = head.find(' ') + 1;
      const std::string target = head.substr(targetStart, head.find(' ', targetStart) - targetStart);
      if (!Answer(ssl.get(), target)) break;
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <pki-dir>\n", argv[0]);
    return 2;
  }
  const std::string pki = argv[1];
  if (!cptest::MakePki(pki)) return 1;
  cloudprint::Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), (pki + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), (pki + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load %s/server.pem\n", pki.c_str());
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  std::thread([] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    _exit(0);
  }).detach();
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread(Serve, ctx.get(), fd).detach();
  }
}
