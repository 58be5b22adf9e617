// The connections of the kept-alive handle, looked at before each transfer.
#include "transfer/kept_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace cloudprint::transfer {
namespace {

// libcurl keeps at most a few connections per handle (one per service host, here); a socket that
// does not fit is simply not looked at, which is how every transfer went before.
constexpr size_t kWatched = 16;
struct Watched {
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool ended = false;  // shut down by us: libcurl drops it when it next looks at it
};
std::array<Watched, kWatched> g_sockets;
bool g_closed = false;

int OnSocketOpened(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  for (auto& slot : g_sockets) {
    if (slot.socket == CURL_SOCKET_BAD) {
      slot = Watched{socket, false};
      break;
    }
  }
  return CURL_SOCKOPT_OK;
}

int OnSocketClosed(void*, curl_socket_t socket) {
  g_closed = true;
  for (auto& slot : g_sockets) {
    if (slot.socket == socket) slot = Watched{};
  }
  return close(socket);
}

// True when the peer has finished with the idle connection: data waiting (a close_notify, or
// any reply nobody asked for), the end of the stream, or an error such as a reset.
bool PeerFinished(curl_socket_t socket) noexcept {
  char byte;
  const ssize_t got = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

// Ends our side too and drops what is waiting, so that libcurl's own check of the connection
// (a peek that takes waiting data for a live connection in some versions) finds its end.
void ShutDown(curl_socket_t socket) noexcept {
  shutdown(socket, SHUT_RDWR);
  char waste[512];
  for (int i = 0; i < 64 && recv(socket, waste, sizeof waste, MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace

void WatchKeptConnections(CURL* curl) noexcept {
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClosed);
}

void PrepareKeptConnection(CURL* curl) noexcept {
  const int savedErrno = errno;
  bool fresh = false;
  for (auto& slot : g_sockets) {
    if (slot.socket == CURL_SOCKET_BAD || slot.ended || !PeerFinished(slot.socket)) continue;
    ShutDown(slot.socket);
    slot.ended = true;
    fresh = true;
  }
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  errno = savedErrno;
}

bool KeptConnectionClosed() noexcept { return std::exchange(g_closed, false); }

void ForgetKeptConnections() noexcept {
  g_sockets.fill(Watched{});
  g_closed = false;
}

}  // namespace cloudprint::transfer
