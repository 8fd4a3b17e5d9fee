// A scale that is a TCP server on 127.0.0.1: accepts the service's
// connection and sends the lines a test hands it, when the test says so.
// For tests that need a message at one chosen moment; the scale simulator
// (tools/scalesim) serves the timed and scripted runs. Used by one test
// thread; the accepting thread is its own.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quorin::test {

class LoopbackScale {
 public:
  LoopbackScale();  // listens on a free loopback port
  ~LoopbackScale();
  LoopbackScale(const LoopbackScale&) = delete;
  LoopbackScale& operator=(const LoopbackScale&) = delete;

  int Port() const { return port_; }
  // Waits until the service has connected; false after `timeout`.
  bool WaitConnected(std::chrono::milliseconds timeout);
  // Sends `line` followed by CR LF to the connected service.
  void Send(const std::string& line);

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  std::jthread acceptor_;
};

}  // namespace quorin::test
