/*
 * Resolves a host name with getaddrinfo into an array the caller provides, one record per distinct
 * address text. Arguments are checked before the lookup; the resolver's list is then walked in its
 * own order, and each usable entry is written out as text. The result is the number of records
 * filled, or -1 once DEVICE_FAIL has reported the error.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "core_error.h"
#include "device_platform.h"
#include "util/libc_handles.h"

namespace {
constexpr const char* kUnit = "orva_net";
}  // namespace

extern "C" __attribute__((visibility("default"))) int ORVANetLookupIP(const char* host, ORVANetIPRecord* records,
                                                                      int capacity, int families) {
  const int wanted = families & (ORVA_NET_IPV4 | ORVA_NET_IPV6);
  if (host == nullptr || *host == '\0' || records == nullptr || capacity <= 0 || wanted == 0) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_PARAM);
    return -1;
  }
  addrinfo hints{};
  // Both flags together give AF_UNSPEC; neither cannot get this far.
  hints.ai_family = wanted == ORVA_NET_IPV4 ? AF_INET : wanted == ORVA_NET_IPV6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* raw = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &raw) != 0) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_LOOKUP);
    return -1;
  }
  cloudprint::Owned<addrinfo> list(raw);
  int filled = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr && filled < capacity; ai = ai->ai_next) {
    ORVANetIPRecord record{};
    const void* address = nullptr;
    if (ai->ai_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      address = &in6->sin6_addr;
      record.uScopeId = in6->sin6_scope_id;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, address, record.szAddress, sizeof record.szAddress) == nullptr) continue;
    record.usFamily = static_cast<unsigned short>(ai->ai_family);
    bool seen = false;
    // A repeat takes up no capacity: with room for 2, the list A, A, B yields A and B.
    for (int i = 0; i < filled && !seen; ++i) seen = std::strcmp(records[i].szAddress, record.szAddress) == 0;
    if (!seen) records[filled++] = record;
  }
  // Also reached when the lookup succeeded but no entry was usable, so a caller never gets 0.
  if (filled == 0) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_LOOKUP);
    return -1;
  }
  return filled;
}
