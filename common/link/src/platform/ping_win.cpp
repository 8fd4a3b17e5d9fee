// ICMP echo through the Windows ICMP helper (IcmpSendEcho, Icmp6SendEcho2).
// Needs no privilege, so NoPermission does not occur here.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "quorin/ping.h"

namespace quorin {

namespace {

// The reply of Icmp6SendEcho2 (ICMPV6_ECHO_REPLY of the Windows SDK, which
// the mingw-w64 headers do not declare).
struct Icmpv6EchoReply {
  // The field order and sizes must match what Icmp6SendEcho2 writes, because the reply buffer is
  // cast to this type.
  IPV6_ADDRESS_EX Address;
  ULONG Status;
  unsigned int RoundTripTime;
};

// Keeps Winsock started while the object lives, which getaddrinfo needs. Startups are counted per
// process, so a successful one is paired with one cleanup and a failed one with none.
class WinsockScope {
 public:
  WinsockScope() {
    WSADATA data{};
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockScope() {
    if (ok_) {
      ::WSACleanup();
    }
  }
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The first IPv4 address of the name, else its first IPv6 one (the scale's
// address normally is an IPv4 one); AF_UNSPEC when it has neither.
int ResolveTarget(const std::string& host, sockaddr_storage& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return AF_UNSPEC;
  }
  int family = AF_UNSPEC;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || (a->ai_family == AF_INET6 && family == AF_UNSPEC)) {
      family = a->ai_family;
      std::memcpy(&target, a->ai_addr, a->ai_addrlen);
      if (family == AF_INET) {
        break;
      }
    }
  }
  ::freeaddrinfo(found);
  return family;
}

// The request's data and room for the reply (which echoes the data).
struct EchoBuffers {
  std::vector<char> data = std::vector<char>(kPingDataSize);
  std::vector<char> reply =
      std::vector<char>(sizeof(Icmpv6EchoReply) + sizeof(ICMP_ECHO_REPLY) + kPingDataSize + 64);

  EchoBuffers() {
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>('a' + i % 23);
    }
  }
};

// What IcmpSendEcho or Icmp6SendEcho2 gave: `count` replies, `status` the
// first one's.
PingResult Outcome(DWORD count, DWORD error, ULONG status) {
  if (count == 0) {
    return error == IP_REQ_TIMED_OUT ? PingResult::NoReply : PingResult::Failed;
  }
  return status == IP_SUCCESS ? PingResult::Reply : PingResult::NoReply;
}

// Sends the request and waits for its answer (the helper does both).
PingResult EchoV4(const sockaddr_storage& target, DWORD timeout) {
  const HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    return PingResult::Failed;
  }
  EchoBuffers buffers;
  const IPAddr address = reinterpret_cast<const sockaddr_in&>(target).sin_addr.S_un.S_addr;
  const DWORD count = ::IcmpSendEcho(
      icmp, address, buffers.data.data(), static_cast<WORD>(buffers.data.size()), nullptr,
      buffers.reply.data(), static_cast<DWORD>(buffers.reply.size()), timeout);
  const DWORD error = count == 0 ? ::GetLastError() : 0;
  ::IcmpCloseHandle(icmp);
  const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(buffers.reply.data());
  return Outcome(count, error, count == 0 ? 0 : echo->Status);
}

PingResult EchoV6(sockaddr_storage& target, DWORD timeout) {
  const HANDLE icmp = ::Icmp6CreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    return PingResult::Failed;
  }
  EchoBuffers buffers;
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  const DWORD count = ::Icmp6SendEcho2(
      icmp, nullptr, nullptr, nullptr, &source, reinterpret_cast<sockaddr_in6*>(&target),
      buffers.data.data(), static_cast<WORD>(buffers.data.size()), nullptr, buffers.reply.data(),
      static_cast<DWORD>(buffers.reply.size()), timeout);
  const DWORD error = count == 0 ? ::GetLastError() : 0;
  ::IcmpCloseHandle(icmp);
  const auto* echo = reinterpret_cast<const Icmpv6EchoReply*>(buffers.reply.data());
  return Outcome(count, error, count == 0 ? 0 : echo->Status);
}

}  // namespace

PingResult SendEchoRequest(const std::string& host, std::chrono::milliseconds wait) {
  const WinsockScope winsock;
  if (!winsock.Ok() || host.empty()) {
    return PingResult::Failed;
  }
  sockaddr_storage target{};
  const int family = ResolveTarget(host, target);
  if (family == AF_UNSPEC) {
    return PingResult::Failed;
  }
  const DWORD timeout = static_cast<DWORD>(wait.count());
  return family == AF_INET ? EchoV4(target, timeout) : EchoV6(target, timeout);
}

}  // namespace quorin
