/*
 * Opens a pty pair and moves bytes through its master end, with the slave's path handed out for
 * the program to open. Send and Receive both work on the master, so they are of use only until
 * CloseMaster. The slave descriptor stays open until the destructor.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace quorin::test {

PseudoTerminal::PseudoTerminal() {
  std::array<char, 256> name{};
  if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  slavePath_ = name.data();
  // A program started by the test must not inherit the scale's end: the
  // line hangs up only when every copy of the master is closed.
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  CloseMaster();
  if (slave_ >= 0) {
    ::close(slave_);
  }
}

void PseudoTerminal::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest.
    const ssize_t sent = ::write(master_, bytes.data(), bytes.size());
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("write to the pty master failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string PseudoTerminal::Receive(std::chrono::milliseconds quiet) {
  std::string got;
  for (;;) {
    pollfd state{master_, POLLIN, 0};
    // The quiet time starts anew after each read, so it limits the gap between bytes, not the
    // whole call.
    if (::poll(&state, 1, static_cast<int>(quiet.count())) <= 0 || (state.revents & POLLIN) == 0) {
      return got;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    if (n <= 0) {
      return got;
    }
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

void PseudoTerminal::CloseMaster() {
  if (master_ >= 0) {
    ::close(master_);
    // Marks it closed, so the destructor's call does not close the number again.
    master_ = -1;
  }
}

}  // namespace quorin::test
