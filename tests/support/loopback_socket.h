// A plain TCP connection to a server of the test on 127.0.0.1, below any HTTP or TLS client: for
// the connections a careless or hostile client makes.
#ifndef CPTEST_LOOPBACK_SOCKET_H
#define CPTEST_LOOPBACK_SOCKET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace cptest {

// A connection to 127.0.0.1:`port` that has sent `text` (or nothing); -1 when it cannot be made.
inline int ConnectLoopback(int port, const std::string& text = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (!text.empty() && send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace cptest

#endif
