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

}  // namespace

PingResult SendEchoRequest(const std::string& host, std::chrono::milliseconds wait) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
      found == nullptr) {
    return PingResult::Failed;
  }
  sockaddr_storage target{};
  socklen_t targetSize = 0;
  int family = AF_UNSPEC;
  // Prefer IPv4, as the scale's address normally is one.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || (a->ai_family == AF_INET6 && family == AF_UNSPEC)) {
      family = a->ai_family;
      std::memcpy(&target, a->ai_addr, a->ai_addrlen);
      targetSize = static_cast<socklen_t>(a->ai_addrlen);
      if (family == AF_INET) {
        break;
      }
    }
  }
  ::freeaddrinfo(found);
  if (family == AF_UNSPEC) {
    return PingResult::Failed;
  }

  Socket sock;
  const PingResult opened = OpenIcmpSocket(family, sock);
  if (opened != PingResult::Reply) {
    return opened;
  }
  const Fd guard(sock.fd);
  const bool v4 = family == AF_INET;
  const std::uint8_t requestType = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  const std::uint8_t replyType = v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;

  // Datagram sockets get their identifier from the kernel (the local port).
  std::uint16_t identifier = NextIdentifier();
  std::vector<unsigned char> packet(8 + kPingDataSize);
  packet[0] = requestType;
  packet[4] = static_cast<unsigned char>(identifier >> 8);
  packet[5] = static_cast<unsigned char>(identifier & 0xFF);
  // Sequence number 0; the data is a repeating pattern.
  for (std::size_t i = 0; i < kPingDataSize; ++i) {
    packet[8 + i] = static_cast<unsigned char>('a' + i % 23);
  }
  if (v4) {  // the kernel computes the ICMPv6 checksum itself
    const std::uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum & 0xFF);
  }
  if (::sendto(sock.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
               targetSize) < 0) {
    return PingResult::Failed;
  }
  if (!sock.raw) {
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
      identifier = v4 ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                      : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<unsigned char, 8 + kPingDataSize + 512> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return PingResult::NoReply;
    }
    pollfd waitFor{sock.fd, POLLIN, 0};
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
    const ssize_t got = ::recvfrom(sock.fd, buffer.data(), buffer.size(), 0,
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
    const unsigned char* icmp = IcmpStart(buffer.data(), size, sock.raw && v4);
    if (icmp == nullptr || size < 8) {
      continue;
    }
    const std::uint8_t type = icmp[0];
    if (type == requestType) {
      continue;  // a raw socket on loopback also sees the request itself
    }
    const std::uint16_t id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
    const std::uint16_t sequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
    if (type == replyType) {
      if ((!sock.raw || id == identifier) && sequence == 0) {
        return PingResult::Reply;
      }
      continue;
    }
    // Another kind of message (destination unreachable, time exceeded...):
    // it counts when it quotes our request.
    std::size_t quoted = 8;
    if (v4) {
      if (size < quoted + 20) {
        continue;
      }
      quoted += static_cast<std::size_t>(icmp[quoted] & 0x0F) * 4;
    } else {
      quoted += 40;
    }
    if (size >= quoted + 8 && icmp[quoted] == requestType) {
      const std::uint16_t quotedId =
          static_cast<std::uint16_t>(icmp[quoted + 4] << 8 | icmp[quoted + 5]);
      if (!sock.raw || quotedId == identifier) {
        return PingResult::NoReply;
      }
    }
  }
}

}  // namespace quorin
