// POSIX only: a speed that has no B constant (14400, 56000) set on an open
// terminal. Apart from the termios code of serial_device_posix.cpp because
// the kernel's termios2 header and <termios.h> cannot share a file.
#pragma once

namespace quorin {

// Returns 0 or the errno.
int SetCustomSerialSpeed(int fd, unsigned baud);

}  // namespace quorin
