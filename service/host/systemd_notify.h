// StatusNotifier: sends the service's STATUS= line and STOPPING=1 to
// systemd's notify socket (the NOTIFY_SOCKET of the environment) without
// ever waiting.
//
// The status is written every few seconds on the service thread, which
// also polls the serial port; a manager that is slow to read its socket
// (or a socket nobody reads) must not hold that thread. A message that
// finds the socket's queue full is dropped: the next one carries the newer
// state. Without NOTIFY_SOCKET (not started by systemd) Send does nothing.
// A dropped STOPPING=1 costs nothing: the manager that sent the stop knows.
// READY=1 goes through sd_notify, which waits: the start fails without it.
//
// Linux only. Owned by the host; used on one thread.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

class StatusNotifier {
 public:
  // Reads NOTIFY_SOCKET: a path, or "@" and an abstract socket name.
  StatusNotifier();
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Sends "STATUS=" + `status` unless it is what was last delivered; true
  // when the message was delivered (or needed no sending).
  bool Send(std::string_view status);
  // Sends STOPPING=1; true when delivered.
  bool Stopping();

 private:
  int socket_ = -1;
  std::string address_;  // the sockaddr_un bytes
  bool SendMessage(const std::string& message);

  std::string lastSent_;
};

}  // namespace quorin
