#include "systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace quorin {

StatusNotifier::StatusNotifier() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
    return;  // not under systemd, or an address kind this host does not speak
  }
  const std::size_t length = std::strlen(name);
  sockaddr_un address{};
  if (length < 2 || length >= sizeof(address.sun_path)) {
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  std::size_t size = offsetof(sockaddr_un, sun_path) + length;
  if (name[0] == '@') {
    address.sun_path[0] = '\0';  // abstract: the name is exactly these bytes
  } else {
    ++size;  // a path's terminating NUL
  }
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  address_.assign(reinterpret_cast<const char*>(&address), size);
}

StatusNotifier::~StatusNotifier() {
  if (socket_ >= 0) {
    ::close(socket_);
  }
}

bool StatusNotifier::Send(std::string_view status) {
  if (socket_ < 0 || status == lastSent_) {
    return true;
  }
  if (!SendMessage("STATUS=" + std::string(status))) {
    return false;  // queue full or manager gone: the next status tries again
  }
  lastSent_ = std::string(status);
  return true;
}

bool StatusNotifier::Stopping() {
  return socket_ < 0 || SendMessage("STOPPING=1");
}

bool StatusNotifier::SendMessage(const std::string& message) {
  const ssize_t sent = ::sendto(socket_, message.data(), message.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(address_.data()),
                                static_cast<socklen_t>(address_.size()));
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace quorin
