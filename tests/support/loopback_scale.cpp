/*
 * Plays the scale's side of a TCP connection. The constructor listens and starts a thread that
 * accepts one client; the atomic client descriptor hands that connection to the test thread, where
 * -1 means not connected yet. A test should wait for the connection before it sends.
 */
#include "support/loopback_scale.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorin::test {

LoopbackScale::LoopbackScale() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one, which getsockname then reports.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested() && client_.load() < 0) {
      pollfd wait{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop request even if nobody connects.
      if (::poll(&wait, 1, 50) > 0) {
        client_.store(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      }
    }
  });
}

LoopbackScale::~LoopbackScale() {
  // The thread must end before the sockets are closed, because it polls and accepts on the
  // listener.
  acceptor_.request_stop();
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  if (client_.load() >= 0) {
    ::close(client_.load());
  }
  ::close(listener_);
}

bool LoopbackScale::WaitConnected(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (client_.load() < 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void LoopbackScale::Send(const std::string& line) {
  const std::string bytes = line + "\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
  // that would end the test process.
  if (client_.load() < 0 || ::send(client_.load(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                                static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot send to the service");
  }
}

}  // namespace quorin::test
