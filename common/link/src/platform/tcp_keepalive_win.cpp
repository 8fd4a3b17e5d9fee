// First: it brings in asio and with it winsock2.h, which mstcpip.h needs.
#include "tcp_keepalive.h"

#include <mstcpip.h>

namespace quorin {

std::error_code EnableKeepAlive(asio::ip::tcp::socket& socket, const KeepAlive& keepAlive) {
  // Windows sends a fixed 10 probes; their interval is chosen so that the
  // connection fails after the same time as elsewhere.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(keepAlive.idle.count() * 1000);
  values.keepaliveinterval =
      static_cast<ULONG>(keepAlive.interval.count() * 1000 * keepAlive.probes / 10);
  DWORD returned = 0;
  if (WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return std::error_code(WSAGetLastError(), std::system_category());
  }
  return {};
}

}  // namespace quorin
