#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "tcp_keepalive.h"

namespace quorin {

std::error_code EnableKeepAlive(asio::ip::tcp::socket& socket, const KeepAlive& keepAlive) {
  const int fd = socket.native_handle();
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  const int idle = static_cast<int>(keepAlive.idle.count());
  const int interval = static_cast<int>(keepAlive.interval.count());
  bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(TCP_KEEPIDLE)
  ok = ok && set(IPPROTO_TCP, TCP_KEEPIDLE, idle);
#elif defined(TCP_KEEPALIVE)
  ok = ok && set(IPPROTO_TCP, TCP_KEEPALIVE, idle);
#endif
  ok = ok && set(IPPROTO_TCP, TCP_KEEPINTVL, interval) &&
       set(IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes);
#if defined(TCP_USER_TIMEOUT)
  // The same bound for data that is never acknowledged (a reply written to
  // a peer that is gone), which keep-alive does not probe.
  ok = ok && set(IPPROTO_TCP, TCP_USER_TIMEOUT, (idle + interval * keepAlive.probes) * 1000);
#endif
  return ok ? std::error_code() : std::error_code(errno, std::system_category());
}

}  // namespace quorin
