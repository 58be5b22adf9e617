// Whether the connections the kept-alive handle holds can still carry a request.
#ifndef CLOUDPRINT_TRANSFER_KEPT_CONNECTION_H
#define CLOUDPRINT_TRANSFER_KEPT_CONNECTION_H

#include <curl/curl.h>

namespace cloudprint::transfer {

// Makes the handle report every socket it opens and closes, so that the connections it keeps
// can be looked at between transfers. Set when the handle is created or started afresh.
void WatchKeptConnections(CURL* curl) noexcept;

// Before a transfer: looks at every connection the handle keeps (which speaks HTTP/1.1 only).
// A server sends nothing on an idle HTTP/1.1 connection, so anything readable there (a TLS
// close_notify, a FIN, an RST) means it has finished with it. Such a connection is shut down on
// our side, so that libcurl sees it closed and never sends a request on it, and the transfer is
// told to start on a fresh connection. One non-blocking peek per kept connection; nothing else
// on a live one.
void PrepareKeptConnection(CURL* curl) noexcept;

// True once after libcurl closed a connection of the handle (a transfer that replaced a dead one
// or sent its request again on a fresh one, or a clean-up of its own); cleared by the call.
bool KeptConnectionClosed() noexcept;

// The handle is gone with all its connections.
void ForgetKeptConnections() noexcept;

}  // namespace cloudprint::transfer

#endif
