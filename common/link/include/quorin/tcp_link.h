// TcpLink: the TCP client that reaches a networked scale.
//
// Blocking operations, each bounded by a deadline: Connect within the connect
// time-out, ReadLine within the read time-out, WriteLine, DropConnection.
// Messages are lines ended by LF; a CR right before the LF is removed too,
// nothing else. Status reports (resolving, connecting, connected,
// disconnecting, disconnected) go to the status handler as they happen.
//
//   closed --Connect ok--> connected --peer closes, data taken--> closed
//     ^                        |
//     +------DropConnection----+   (also after a read or write error)
//
// One mutex serialises every operation, so the reading and the supervision
// threads may share one client; an operation waits for the one in progress.
// Two members never wait for it: ConnectedState, the state the operations
// keep in an atomic (for a status display), and the stop token that Connect
// and ReadLine take, which ends their wait at once from any thread. The
// status handler is called with that mutex held and must not call back
// into the link. Errors are TcpLinkError with the message text to log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorin {

class TcpLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TcpLink {
 public:
  using StatusHandler = std::function<void(std::string_view status)>;

  static constexpr std::chrono::milliseconds kDefaultTimeout{3000};
  static constexpr std::size_t kDefaultMaxLineLength = 1024;

  TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  ~TcpLink();

  void SetHost(std::string host);
  void SetPort(std::uint16_t port);
  void SetConnectTimeout(std::chrono::milliseconds timeout);
  void SetReadTimeout(std::chrono::milliseconds timeout);
  void SetMaxLineLength(std::size_t length);
  // Nagle's delay of small writes; on unless switched off.
  void SetNoDelay(bool noDelay);
  // TCP keep-alive of the connections made from now on: a peer gone without
  // a reset (a scale restarted while its reset was lost) fails the
  // connection after `idle` without traffic and `probes` unanswered probes
  // `interval` apart (the defaults: within 25 s on Linux and on Windows).
  // The read then throws, with the status "Connection lost: " + the reason,
  // and Connected() is false.
  void SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int probes);
  void SetStatusHandler(StatusHandler handler);

  // True while the channel is open; false also once the peer has closed it
  // and every received byte has been taken.
  bool Connected();

  // Whether the channel is open as the last operation left it, without
  // waiting for the one in progress: a peer's close is seen by the next
  // read (a reader waiting on the channel sees it at once). Any thread.
  bool ConnectedState() const noexcept;

  // Connects to host and port; throws TcpLinkError when refused, unreachable,
  // unresolvable or not done within the connect time-out, when already
  // connected ("Already connected.") and when `stop` is requested first
  // ("Connect interrupted.").
  void Connect(std::stop_token stop = {});

  // The next complete line. Waits as long as data keeps arriving; returns an
  // empty text when the read time-out passes without any data, and as soon
  // as `stop` is requested (the bytes of an incomplete line stay for the
  // next read). Throws TcpLinkError when not
  // connected, when the connection closes or fails while waiting, and
  // ("Max line length exceeded.") when more than the maximum line length
  // arrives without LF; the bytes of that overlong line are then skipped up
  // to its LF, so the lines after it are read again.
  std::string ReadLine(std::stop_token stop = {});

  // Sends `text` followed by CR LF; throws TcpLinkError on failure.
  void WriteLine(std::string_view text);

  // Closes the channel (notifying the peer) and forgets everything received
  // on it, so the next Connect starts afresh. Harmless when not connected.
  void DropConnection();

 private:
  class Impl;  // asio stays in tcp_link.cpp
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin
