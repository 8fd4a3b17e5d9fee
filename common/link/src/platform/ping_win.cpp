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

}  // namespace

// Resolves the host, sends one echo and blocks until an answer or the time-out. Failed means that
// the request could not be made or completed; NoReply means a time-out or an answer whose status
// is not success.
PingResult SendEchoRequest(const std::string& host, std::chrono::milliseconds wait) {
  const WinsockScope winsock;
  if (!winsock.Ok() || host.empty()) {
    return PingResult::Failed;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return PingResult::Failed;
  }
  sockaddr_storage target{};
  int family = AF_UNSPEC;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An IPv6 address is taken only while nothing has been chosen, and an IPv4 address replaces it
    // and ends the search. The list v6 A, v6 B, v4 C therefore gives C, and without C it gives A.
    if (a->ai_family == AF_INET || (a->ai_family == AF_INET6 && family == AF_UNSPEC)) {
      family = a->ai_family;
      std::memcpy(&target, a->ai_addr, a->ai_addrlen);
      if (family == AF_INET) {
        break;
      }
    }
  }
  ::freeaddrinfo(found);
  if (family == AF_UNSPEC) {
    return PingResult::Failed;
  }

  std::vector<char> data(kPingDataSize);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>('a' + i % 23);
  }
  const DWORD timeout = static_cast<DWORD>(wait.count());
  // One buffer serves both families: it has room for either reply structure, the echoed data and
  // some spare bytes.
  std::vector<char> reply(sizeof(Icmpv6EchoReply) + sizeof(ICMP_ECHO_REPLY) + kPingDataSize + 64);

  if (family == AF_INET) {
    const HANDLE icmp = ::IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE) {
      return PingResult::Failed;
    }
    const IPAddr address = reinterpret_cast<sockaddr_in&>(target).sin_addr.S_un.S_addr;
    const DWORD count =
        ::IcmpSendEcho(icmp, address, data.data(), static_cast<WORD>(data.size()), nullptr,
                       reply.data(), static_cast<DWORD>(reply.size()), timeout);
    // Fetched before the handle is closed, since that call may change the thread's last error.
    const DWORD error = count == 0 ? ::GetLastError() : 0;
    ::IcmpCloseHandle(icmp);
    if (count == 0) {
      return error == IP_REQ_TIMED_OUT ? PingResult::NoReply : PingResult::Failed;
    }
    const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
    // An answer may also report, for example, an unreachable destination, so a nonzero count alone
    // does not prove an echo.
    return echo->Status == IP_SUCCESS ? PingResult::Reply : PingResult::NoReply;
  }

  const HANDLE icmp = ::Icmp6CreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    return PingResult::Failed;
  }
  // The source address stays all zero (unspecified), which leaves its choice to the system.
  sockaddr_in6 source{};
  source.sin6_family = AF_INET6;
  const DWORD count = ::Icmp6SendEcho2(icmp, nullptr, nullptr, nullptr, &source,
                                       reinterpret_cast<sockaddr_in6*>(&target), data.data(),
                                       static_cast<WORD>(data.size()), nullptr, reply.data(),
                                       static_cast<DWORD>(reply.size()), timeout);
  const DWORD error = count == 0 ? ::GetLastError() : 0;
  ::IcmpCloseHandle(icmp);
  if (count == 0) {
    return error == IP_REQ_TIMED_OUT ? PingResult::NoReply : PingResult::Failed;
  }
  const auto* echo = reinterpret_cast<const Icmpv6EchoReply*>(reply.data());
  return echo->Status == IP_SUCCESS ? PingResult::Reply : PingResult::NoReply;
}

}  // namespace quorin
