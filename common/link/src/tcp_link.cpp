#include "quorin/tcp_link.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <utility>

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

TcpLink::TcpLink() : socket_(io_) {}

TcpLink::~TcpLink() {
  std::error_code ignored;
  socket_.close(ignored);
}

void TcpLink::SetHost(std::string host) {
  const std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

void TcpLink::SetPort(std::uint16_t port) {
  const std::lock_guard lock(mutex_);
  port_ = port;
}

void TcpLink::SetConnectTimeout(std::chrono::milliseconds timeout) {
  const std::lock_guard lock(mutex_);
  connectTimeout_ = timeout;
}

void TcpLink::SetReadTimeout(std::chrono::milliseconds timeout) {
  const std::lock_guard lock(mutex_);
  readTimeout_ = timeout;
}

void TcpLink::SetMaxLineLength(std::size_t length) {
  const std::lock_guard lock(mutex_);
  maxLineLength_ = length;
}

void TcpLink::SetNoDelay(bool noDelay) {
  const std::lock_guard lock(mutex_);
  noDelay_ = noDelay;
}

void TcpLink::SetStatusHandler(StatusHandler handler) {
  const std::lock_guard lock(mutex_);
  onStatus_ = std::move(handler);
}

void TcpLink::Status(std::string_view text) {
  if (onStatus_) {
    onStatus_(text);
  }
}

bool TcpLink::RunFor(std::chrono::steady_clock::duration timeout, bool closeOnTimeout) {
  io_.restart();
  io_.run_for(timeout);
  if (io_.stopped()) {
    return true;
  }
  std::error_code ignored;
  if (closeOnTimeout) {
    socket_.close(ignored);
  } else {
    socket_.cancel(ignored);
  }
  io_.run();  // let the cancelled operation finish
  return false;
}

void TcpLink::CloseLocked() {
  std::error_code ignored;
  socket_.close(ignored);
  pending_.clear();
  skippingLongLine_ = false;
}

bool TcpLink::ConnectedLocked() {
  if (!socket_.is_open()) {
    return false;
  }
  if (!pending_.empty()) {
    return true;
  }
  std::error_code ec;
  socket_.non_blocking(true, ec);
  char byte = 0;
  const std::size_t got =
      socket_.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  if (ec == asio::error::would_block || (!ec && got > 0)) {
    return true;
  }
  // The peer has closed the channel (or it failed) and nothing is left.
  CloseLocked();
  Status("Disconnected.");
  return false;
}

bool TcpLink::Connected() {
  const std::lock_guard lock(mutex_);
  return ConnectedLocked();
}

void TcpLink::Connect() {
  const std::lock_guard lock(mutex_);
  if (ConnectedLocked()) {
    throw TcpLinkError("Already connected.");
  }
  CloseLocked();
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
    socket_.async_connect(endpoint, [&result](const std::error_code& done) { result = done; });
    if (!RunFor(deadline - std::chrono::steady_clock::now(), true)) {
      result = asio::error::timed_out;
    }
    if (!result) {
      Status("Connected.");
      return;
    }
    lastError = result;
    CloseLocked();
  }
  if (lastError == asio::error::timed_out) {
    throw TcpLinkError("Connect timed out.");
  }
  throw TcpLinkError(ErrorText(lastError));
}

std::string TcpLink::ReadLine() {
  const std::lock_guard lock(mutex_);
  if (!socket_.is_open()) {
    throw TcpLinkError("Not Connected");
  }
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
    socket_.async_read_some(asio::buffer(buffer),
                            [&](const std::error_code& done, std::size_t size) {
                              ec = done;
                              got = size;
                            });
    const bool inTime = RunFor(readTimeout_, false);
    if (got > 0) {  // also data that came just as the time ran out
      pending_.append(buffer.data(), got);
      continue;
    }
    if (!inTime) {
      return {};  // no data within the read time-out
    }
    if (ec) {
      CloseLocked();
      Status("Disconnected.");
      throw TcpLinkError(ErrorText(ec));
    }
  }
}

void TcpLink::WriteLine(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (!socket_.is_open()) {
    throw TcpLinkError("Not Connected");
  }
  std::string data(text);
  data += "\r\n";
  std::error_code ec = asio::error::would_block;
  asio::async_write(socket_, asio::buffer(data),
                    [&ec](const std::error_code& done, std::size_t) { ec = done; });
  if (!RunFor(readTimeout_, true)) {
    ec = asio::error::timed_out;
  }
  if (ec) {
    CloseLocked();
    Status("Disconnected.");
    throw TcpLinkError(ErrorText(ec));
  }
}

void TcpLink::DropConnection() {
  const std::lock_guard lock(mutex_);
  if (socket_.is_open() && ConnectedLocked()) {
    Status("Disconnecting.");
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    CloseLocked();
    Status("Disconnected.");
    return;
  }
  CloseLocked();
}

}  // namespace quorin
