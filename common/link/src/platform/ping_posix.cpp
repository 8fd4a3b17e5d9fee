// ICMP echo over a datagram ICMP socket (no privilege needed where
// net.ipv4.ping_group_range admits the user's group) or a raw socket.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quorin/ping.h"

namespace quorin {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::uint16_t Checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  }
  if (size % 2 != 0) {
    sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  }
  while (sum >> 16 != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

struct Socket {
  int fd = -1;
  bool raw = false;
};

// Datagram first, raw second; NoPermission when neither may be opened.
PingResult OpenIcmpSocket(int family, Socket& out) {
  const int protocol =
      family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd >= 0) {
    out = {fd, false};
    return PingResult::Reply;
  }
  const int dgramError = errno;
  fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd >= 0) {
    out = {fd, true};
    return PingResult::Reply;
  }
  const int rawError = errno;
  const auto deniedBy = [](int e) { return e == EACCES || e == EPERM; };
  const bool denied = deniedBy(dgramError) && deniedBy(rawError);
  return denied ? PingResult::NoPermission : PingResult::Failed;
}

// Process-wide sequence of identifiers, so that concurrent checks over raw
// sockets (which see every ICMP packet) tell their replies apart.
std::uint16_t NextIdentifier() {
  static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(::getpid() * 131)};
  return next.fetch_add(1);
}

// Where the ICMP message starts in a received datagram: raw IPv4 sockets
// deliver the IP header too.
const unsigned char* IcmpStart(const unsigned char* data, std::size_t& size, bool rawV4) {
  if (!rawV4) {
    return data;
  }
  if (size < 20) {
    return nullptr;
  }
  const std::size_t headerSize = static_cast<std::size_t>(data[0] & 0x0F) * 4;
  if (headerSize < 20 || headerSize > size) {
    return nullptr;
  }
  size -= headerSize;
  return data + headerSize;
}

// Where the echo goes: the first IPv4 address of the name, else its first
// IPv6 one (the scale's address normally is an IPv4 one).
struct EchoTarget {
  sockaddr_storage address{};
  socklen_t size = 0;
  int family = AF_UNSPEC;
};

bool ResolveTarget(const std::string& host, EchoTarget& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || (a->ai_family == AF_INET6 && target.family == AF_UNSPEC)) {
      target.family = a->ai_family;
      std::memcpy(&target.address, a->ai_addr, a->ai_addrlen);
      target.size = static_cast<socklen_t>(a->ai_addrlen);
      if (target.family == AF_INET) {
        break;
      }
    }
  }
  ::freeaddrinfo(found);
  return target.family != AF_UNSPEC;
}

// One request in flight on an open socket: what tells its answers apart.
struct EchoExchange {
  Socket sock;
  bool v4 = true;
  std::uint8_t requestType = 0;
  std::uint8_t replyType = 0;
  std::uint16_t identifier = 0;  // raw sockets only: datagram sockets filter by it themselves
};

// Sends the echo request (sequence number 0, a repeating pattern as data).
bool SendRequest(const EchoTarget& target, EchoExchange& exchange) {
  // Datagram sockets get their identifier from the kernel (the local port).
  exchange.identifier = NextIdentifier();
  std::vector<unsigned char> packet(8 + kPingDataSize);
  packet[0] = exchange.requestType;
  packet[4] = static_cast<unsigned char>(exchange.identifier >> 8);
  packet[5] = static_cast<unsigned char>(exchange.identifier & 0xFF);
  for (std::size_t i = 0; i < kPingDataSize; ++i) {
    packet[8 + i] = static_cast<unsigned char>('a' + i % 23);
  }
  if (exchange.v4) {  // the kernel computes the ICMPv6 checksum itself
    const std::uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum & 0xFF);
  }
  if (::sendto(exchange.sock.fd, packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&target.address), target.size) < 0) {
    return false;
  }
  if (!exchange.sock.raw) {
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (::getsockname(exchange.sock.fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
      exchange.identifier = exchange.v4 ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    }
  }
  return true;
}

// What one received ICMP message says about our request: nullopt when it
// is not about it.
std::optional<PingResult> Classify(const unsigned char* icmp, std::size_t size,
                                   const EchoExchange& exchange) {
  if (icmp == nullptr || size < 8) {
    return std::nullopt;
  }
  const std::uint8_t type = icmp[0];
  if (type == exchange.requestType) {
    return std::nullopt;  // a raw socket on loopback also sees the request itself
  }
  const bool anyIdentifier = !exchange.sock.raw;
  const std::uint16_t id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
  const std::uint16_t sequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
  if (type == exchange.replyType) {
    if ((anyIdentifier || id == exchange.identifier) && sequence == 0) {
      return PingResult::Reply;
    }
    return std::nullopt;
  }
  // Another kind of message (destination unreachable, time exceeded...):
  // it counts when it quotes our request.
  std::size_t quoted = 8;
  if (exchange.v4) {
    if (size < quoted + 20) {
      return std::nullopt;
    }
    quoted += static_cast<std::size_t>(icmp[quoted] & 0x0F) * 4;
  } else {
    quoted += 40;
  }
  if (size >= quoted + 8 && icmp[quoted] == exchange.requestType) {
    const std::uint16_t quotedId =
        static_cast<std::uint16_t>(icmp[quoted + 4] << 8 | icmp[quoted + 5]);
    if (anyIdentifier || quotedId == exchange.identifier) {
      return PingResult::NoReply;
    }
  }
  return std::nullopt;
}

// Reads what arrives until the answer to our request, an error or `wait`.
PingResult WaitForReply(const EchoExchange& exchange, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<unsigned char, 8 + kPingDataSize + 512> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return PingResult::NoReply;
    }
    pollfd waitFor{exchange.sock.fd, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return PingResult::Failed;
    }
    if (ready == 0) {
      return PingResult::NoReply;
    }
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = ::recvfrom(exchange.sock.fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      // A datagram socket reports an ICMP error for our request this way.
      return errno == EHOSTUNREACH || errno == ENETUNREACH || errno == ECONNREFUSED
                 ? PingResult::NoReply
                 : PingResult::Failed;
    }
    std::size_t size = static_cast<std::size_t>(got);
    const unsigned char* icmp = IcmpStart(buffer.data(), size, exchange.sock.raw && exchange.v4);
    if (const std::optional<PingResult> result = Classify(icmp, size, exchange)) {
      return *result;
    }
  }
}

}  // namespace

PingResult SendEchoRequest(const std::string& host, std::chrono::milliseconds wait) {
  EchoTarget target;
  if (!ResolveTarget(host, target)) {
    return PingResult::Failed;
  }
  EchoExchange exchange;
  const PingResult opened = OpenIcmpSocket(target.family, exchange.sock);
  if (opened != PingResult::Reply) {
    return opened;
  }
  const Fd guard(exchange.sock.fd);
  exchange.v4 = target.family == AF_INET;
  exchange.requestType = exchange.v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  exchange.replyType = exchange.v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
  if (!SendRequest(target, exchange)) {
    return PingResult::Failed;
  }
  return WaitForReply(exchange, wait);
}

}  // namespace quorin
