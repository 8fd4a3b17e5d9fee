#include "serial_custom_speed.h"

#include <cerrno>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace quorin {

int SetCustomSerialSpeed(int fd, unsigned baud) {
#if defined(__linux__)
  struct termios2 options {};
  if (::ioctl(fd, TCGETS2, &options) != 0) {
    return errno;
  }
  // BOTHER: take the speed from c_ospeed; a zero input-speed field makes the
  // input speed follow the output speed.
  options.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  options.c_cflag |= BOTHER;
  options.c_ospeed = baud;
  options.c_ispeed = baud;
  if (::ioctl(fd, TCSETS2, &options) != 0) {
    return errno;
  }
  return 0;
#else
  (void)fd;
  (void)baud;
  return EINVAL;
#endif
}

}  // namespace quorin
