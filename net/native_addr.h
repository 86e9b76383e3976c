// Conversions between SockAddr and the system's socket addresses, shared by
// the *_linux.cpp and *_win.cpp files of the library. It uses only names that
// POSIX sockets and Winsock have in common; include it after the platform's
// socket and resolver headers (netdb.h on POSIX, ws2tcpip.h on Windows). Not part of the library's interface.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.h"

namespace vxnet::native {

// Any address family (sockaddr_in or sockaddr_in6) to a SockAddr.
inline std::optional<SockAddr> fromNative(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    SockAddr::Bytes b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SockAddr::fromV6(b, ntohs(in6->sin6_port), in6->sin6_scope_id);
  }
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    uint8_t b[4];
    std::memcpy(b, &in->sin_addr, 4);
    return SockAddr::fromV4(b, ntohs(in->sin_port));
  }
  return std::nullopt;
}

// The address for a socket of the given family: an IPv6 socket takes every
// address (IPv4 as mapped), an IPv4 socket only IPv4 addresses (0 otherwise).
inline socklen_t toNative(const SockAddr& a, bool ipv6Socket, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (ipv6Socket) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port());
    std::memcpy(&in6->sin6_addr, a.bytes().data(), 16);
    in6->sin6_scope_id = a.scopeId();
    return static_cast<socklen_t>(sizeof(sockaddr_in6));
  }
  if (!a.isV4()) return 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(a.port());
  std::memcpy(&in->sin_addr, a.bytes().data() + 12, 4);
  return static_cast<socklen_t>(sizeof(sockaddr_in));
}

inline std::optional<SockAddr> parseLiteral(std::string_view text, uint16_t port) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    uint8_t b[4];
    std::memcpy(b, &v4, 4);
    return SockAddr::fromV4(b, port);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    SockAddr::Bytes b;
    std::memcpy(b.data(), &v6, 16);
    return SockAddr::fromV6(b, port);
  }
  return std::nullopt;
}

inline std::string ipText(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN + 1] = {0};
  if (a.isV4()) {
    in_addr v4;
    std::memcpy(&v4, a.bytes().data() + 12, 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else {
    in6_addr v6;
    std::memcpy(&v6, a.bytes().data(), 16);
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return buf;
}

// getaddrinfo for IPv4 datagram sockets; the first address found.
inline std::optional<SockAddr> resolveIpv4(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return std::nullopt;
  auto a = fromNative(res->ai_addr, static_cast<socklen_t>(res->ai_addrlen));
  freeaddrinfo(res);
  return a;
}

}  // namespace vxnet::native
