// Apart from pseudo_terminal.cpp: the kernel's termios2 header cannot share a
// file with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <stdexcept>

#include "support/pseudo_terminal.h"

namespace quorin::test {

unsigned TerminalSpeed(int fd) {
  struct termios2 options {};
  if (::ioctl(fd, TCGETS2, &options) != 0) {
    throw std::runtime_error("TCGETS2 failed");
  }
  return options.c_ospeed;
}

}  // namespace quorin::test
