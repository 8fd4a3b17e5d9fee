#include "quorin/tcp_link.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "tcp_keepalive.h"

namespace quorin {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

std::string ErrorText(const std::error_code& ec) {
  if (ec == asio::error::eof) {
    return "Connection Closed Gracefully.";
  }
  return ec.message();
}

}  // namespace

// Everything asio: kept out of the header so that code including it (the
// editor's Qt sources) never meets the asio or winsock headers.
class TcpLink::Impl {
 public:
  Impl() : socket_(io_) {}
  ~Impl() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  void SetHost(std::string host);
  void SetPort(std::uint16_t port);
  void SetConnectTimeout(std::chrono::milliseconds timeout);
  void SetReadTimeout(std::chrono::milliseconds timeout);
  void SetMaxLineLength(std::size_t length);
  void SetNoDelay(bool noDelay);
  void SetKeepAlive(const KeepAlive& keepAlive);
  void SetStatusHandler(StatusHandler handler);
  bool Connected();
  bool ConnectedState() const noexcept { return connected_.load(); }
  void Connect(const std::stop_token& stop);
  std::string ReadLine(const std::stop_token& stop);
  void WriteLine(std::string_view text);
  void DropConnection();

 private:
  // While it lives (within an operation, the mutex held), a stop requested
  // on `stop` interrupts that operation's waits, from whichever thread
  // requests it.
  class Interruption {
   public:
    Interruption(Impl& impl, const std::stop_token& stop) : impl_(impl) {
      impl_.interrupted_.store(false);
      callback_.emplace(stop, [&impl = impl_] {
        impl.interrupted_.store(true);
        impl.io_.stop();  // thread-safe: ends a run in progress at once
      });
    }
    ~Interruption() {
      callback_.reset();  // waits for a callback that is running
      impl_.interrupted_.store(false);
    }
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;
    bool Interrupted() const { return impl_.interrupted_.load(); }

   private:
    Impl& impl_;
    std::optional<std::stop_callback<std::function<void()>>> callback_;
  };

  void Status(std::string_view text);
  bool ConnectedLocked();
  void CloseLocked();
  // Runs the queued asynchronous work until `done` (set by its handler),
  // until `timeout` has passed or until the operation is interrupted; false
  // when cut short (the work is then cancelled, or the socket closed, and
  // drained).
  bool RunFor(std::chrono::steady_clock::duration timeout, bool closeOnTimeout, const bool& done);

  std::mutex mutex_;
  std::atomic<bool> connected_{false};    // published for ConnectedState
  std::atomic<bool> interrupted_{false};  // the operation's stop was requested
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds connectTimeout_ = kDefaultTimeout;
  std::chrono::milliseconds readTimeout_ = kDefaultTimeout;
  std::size_t maxLineLength_ = kDefaultMaxLineLength;
  bool noDelay_ = false;
  KeepAlive keepAlive_;
  StatusHandler onStatus_;
  std::string pending_;            // received, not yet handed out
  bool skippingLongLine_ = false;  // dropping an overlong line up to its LF
};

TcpLink::TcpLink() : impl_(std::make_unique<Impl>()) {}
TcpLink::~TcpLink() = default;

void TcpLink::SetHost(std::string host) {
  impl_->SetHost(std::move(host));
}
void TcpLink::SetPort(std::uint16_t port) {
  impl_->SetPort(port);
}
void TcpLink::SetConnectTimeout(std::chrono::milliseconds timeout) {
  impl_->SetConnectTimeout(timeout);
}
void TcpLink::SetReadTimeout(std::chrono::milliseconds timeout) {
  impl_->SetReadTimeout(timeout);
}
void TcpLink::SetMaxLineLength(std::size_t length) {
  impl_->SetMaxLineLength(length);
}
void TcpLink::SetNoDelay(bool noDelay) {
  impl_->SetNoDelay(noDelay);
}
void TcpLink::SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  impl_->SetKeepAlive(KeepAlive{idle, interval, probes});
}
void TcpLink::SetStatusHandler(StatusHandler handler) {
  impl_->SetStatusHandler(std::move(handler));
}
bool TcpLink::Connected() {
  return impl_->Connected();
}
bool TcpLink::ConnectedState() const noexcept {
  return impl_->ConnectedState();
}
void TcpLink::Connect(std::stop_token stop) {
  impl_->Connect(stop);
}
std::string TcpLink::ReadLine(std::stop_token stop) {
  return impl_->ReadLine(stop);
}
void TcpLink::WriteLine(std::string_view text) {
  impl_->WriteLine(text);
}
void TcpLink::DropConnection() {
  impl_->DropConnection();
}

// --- the implementation ------------------------------------------------------

void TcpLink::Impl::SetHost(std::string host) {
  const std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

void TcpLink::Impl::SetPort(std::uint16_t port) {
  const std::lock_guard lock(mutex_);
  port_ = port;
}

void TcpLink::Impl::SetConnectTimeout(std::chrono::milliseconds timeout) {
  const std::lock_guard lock(mutex_);
  connectTimeout_ = timeout;
}

void TcpLink::Impl::SetReadTimeout(std::chrono::milliseconds timeout) {
  const std::lock_guard lock(mutex_);
  readTimeout_ = timeout;
}

void TcpLink::Impl::SetMaxLineLength(std::size_t length) {
  const std::lock_guard lock(mutex_);
  maxLineLength_ = length;
}

void TcpLink::Impl::SetNoDelay(bool noDelay) {
  // Only stored here; Connect sets the option on the new socket, so a change does not touch a
  // connection that is already up.
  const std::lock_guard lock(mutex_);
  noDelay_ = noDelay;
}

void TcpLink::Impl::SetKeepAlive(const KeepAlive& keepAlive) {
  const std::lock_guard lock(mutex_);
  keepAlive_ = keepAlive;
}

void TcpLink::Impl::SetStatusHandler(StatusHandler handler) {
  const std::lock_guard lock(mutex_);
  onStatus_ = std::move(handler);
}

// Runs the handler with mutex_ held, so a handler that calls back into the same link would block
// for ever.
void TcpLink::Impl::Status(std::string_view text) {
  if (onStatus_) {
    onStatus_(text);
  }
}

bool TcpLink::Impl::RunFor(std::chrono::steady_clock::duration timeout, bool closeOnTimeout,
                           const bool& done) {
  // The handlers run here, on this thread, so `done` needs no lock. A stop
  // requested before the restart is seen in interrupted_; one requested
  // after it stops the run.
  io_.restart();
  if (!interrupted_.load()) {
    io_.run_for(timeout);
  }
  if (done) {
    return true;
  }
  std::error_code ignored;
  if (closeOnTimeout) {
    socket_.close(ignored);
    connected_.store(false);
  } else {
    socket_.cancel(ignored);
  }
  io_.restart();  // a stop interrupted the run: the cancelled work still ends
  io_.run();
  return false;
}

void TcpLink::Impl::CloseLocked() {
  std::error_code ignored;
  socket_.close(ignored);
  connected_.store(false);
  pending_.clear();
  skippingLongLine_ = false;
}

// Not a mere query: when it finds the peer gone, it closes the socket and reports "Disconnected.".
bool TcpLink::Impl::ConnectedLocked() {
  if (!socket_.is_open()) {
    return false;
  }
  // Bytes already received count as connected even if the peer has since closed, so that ReadLine
  // can still hand them out.
  if (!pending_.empty()) {
    return true;
  }
  std::error_code ec;
  // Without this the peek below would wait for data on an idle connection.
  socket_.non_blocking(true, ec);
  char byte = 0;
  const std::size_t got =
      socket_.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  // would_block means open but idle; a peeked byte stays in the socket for the next read.
  if (ec == asio::error::would_block || (!ec && got > 0)) {
    return true;
  }
  // The peer has closed the channel (or it failed) and nothing is left.
  CloseLocked();
  Status("Disconnected.");
  return false;
}

bool TcpLink::Impl::Connected() {
  const std::lock_guard lock(mutex_);
  return ConnectedLocked();
}

void TcpLink::Impl::Connect(const std::stop_token& stop) {
  const std::lock_guard lock(mutex_);
  if (ConnectedLocked()) {
    throw TcpLinkError("Already connected.");
  }
  CloseLocked();
  const Interruption interruption(*this, stop);
  const Deadline deadline = std::chrono::steady_clock::now() + connectTimeout_;

  Status("Resolving hostname " + host_ + ".");
  // Name resolution blocks; a scale is normally given by its address, which
  // resolves at once.
  std::error_code ec;
  asio::ip::tcp::resolver resolver(io_);
  const auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
  if (ec) {
    throw TcpLinkError(ErrorText(ec));
  }
  std::error_code lastError = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    if (interruption.Interrupted()) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lastError = asio::error::timed_out;
      break;
    }
    socket_.open(endpoint.protocol(), ec);
    if (ec) {
      lastError = ec;
      continue;
    }
    socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (noDelay_) {
      socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    Status("Connecting to " + endpoint.address().to_string() + ".");
    std::error_code result = asio::error::would_block;
    bool done = false;
    socket_.async_connect(endpoint, [&result, &done](const std::error_code& outcome) {
      result = outcome;
      done = true;
    });
    if (!RunFor(deadline - std::chrono::steady_clock::now(), true, done)) {
      result = asio::error::timed_out;
    }
    if (!result) {
      connected_.store(true);
      Status("Connected.");
      // A read time-out is no sign of life, so without probes a half-open
      // connection would look connected for ever.
      if (const std::error_code failed = EnableKeepAlive(socket_, keepAlive_)) {
        Status("Keep-alive not set: " + failed.message() + ".");
      }
      return;
    }
    lastError = result;
    CloseLocked();
  }
  if (interruption.Interrupted()) {
    throw TcpLinkError("Connect interrupted.");
  }
  if (lastError == asio::error::timed_out) {
    throw TcpLinkError("Connect timed out.");
  }
  throw TcpLinkError(ErrorText(lastError));
}

std::string TcpLink::Impl::ReadLine(const std::stop_token& stop) {
  const std::lock_guard lock(mutex_);
  if (!socket_.is_open()) {
    throw TcpLinkError("Not Connected");
  }
  const Interruption interruption(*this, stop);
  std::array<char, 4096> buffer{};
  for (;;) {
    if (skippingLongLine_) {
      const std::size_t end = pending_.find('\n');
      if (end == std::string::npos) {
        pending_.clear();
      } else {
        pending_.erase(0, end + 1);
        skippingLongLine_ = false;
      }
    }
    if (!skippingLongLine_) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        if (line.size() > maxLineLength_) {
          throw TcpLinkError("Max line length exceeded.");
        }
        return line;
      }
      // Without LF the line is already too long, unless all that is over
      // the limit is a CR whose LF has yet to come.
      const bool tooLong = pending_.size() > maxLineLength_ + 1 ||
                           (pending_.size() == maxLineLength_ + 1 && pending_.back() != '\r');
      if (tooLong) {
        pending_.clear();
        skippingLongLine_ = true;
        throw TcpLinkError("Max line length exceeded.");
      }
    }

    std::error_code ec = asio::error::would_block;
    std::size_t got = 0;
    bool done = false;
    socket_.async_read_some(asio::buffer(buffer),
                            [&](const std::error_code& outcome, std::size_t size) {
                              ec = outcome;
                              got = size;
                              done = true;
                            });
    const bool inTime = RunFor(readTimeout_, false, done);
    if (got > 0) {  // also data that came just as the time ran out
      pending_.append(buffer.data(), got);
      continue;
    }
    if (!inTime) {
      return {};  // no data within the read time-out, or interrupted
    }
    if (ec) {
      CloseLocked();
      if (ec != asio::error::eof) {
        // Reset, or gone without a word: the keep-alive probes went unanswered.
        Status("Connection lost: " + ErrorText(ec) + ".");
      }
      Status("Disconnected.");
      throw TcpLinkError(ErrorText(ec));
    }
  }
}

void TcpLink::Impl::WriteLine(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (!socket_.is_open()) {
    throw TcpLinkError("Not Connected");
  }
  std::string data(text);
  data += "\r\n";
  std::error_code ec = asio::error::would_block;
  bool done = false;
  asio::async_write(socket_, asio::buffer(data),
                    [&ec, &done](const std::error_code& outcome, std::size_t) {
                      ec = outcome;
                      done = true;
                    });
  if (!RunFor(readTimeout_, true, done)) {
    ec = asio::error::timed_out;
  }
  if (ec) {
    CloseLocked();
    Status("Disconnected.");
    throw TcpLinkError(ErrorText(ec));
  }
}

void TcpLink::Impl::DropConnection() {
  const std::lock_guard lock(mutex_);
  // If the peer turns out to be gone, ConnectedLocked has already closed and reported it, so
  // "Disconnected." is not reported twice.
  if (socket_.is_open() && ConnectedLocked()) {
    Status("Disconnecting.");
    std::error_code ignored;
    // Tells the peer that the connection ends before the socket is closed; lines received but not
    // yet read are discarded.
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    CloseLocked();
    Status("Disconnected.");
    return;
  }
  CloseLocked();
}

}  // namespace quorin
