// TCP keep-alive on a connected socket, so that a peer that is gone without
// a reset (a scale restarted while its reset was lost, a cable pulled) is
// noticed: after `idle` without traffic the system sends `probes` probes
// `interval` apart, and a connection none of them gets through on fails
// with "Connection timed out". Platform code: tcp_keepalive_posix.cpp,
// tcp_keepalive_win.cpp. Called by TcpLink with its lock held.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>

namespace quorin {

struct KeepAlive {
  std::chrono::seconds idle{10};
  std::chrono::seconds interval{5};
  int probes = 3;
};

// Switches keep-alive on with these times; the system's error when it cannot.
std::error_code EnableKeepAlive(asio::ip::tcp::socket& socket, const KeepAlive& keepAlive);

}  // namespace quorin
