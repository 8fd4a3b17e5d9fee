// ListSerialPorts: the serial ports present on this machine, for the editor's
// port box. Read once at the window's start; pure apart from reading the
// system, so any thread may call it.
//
// Linux: the ttys of /sys/class/tty that have a `device` link (hardware
// behind them: USB adapters, PCI, PnP and SoC UARTs), as "/dev/<name>" paths
// in the order the folder lists them ('!' in a sysfs name stands for '/').
// Left out are ttys without hardware (virtual consoles, ptys) and the
// placeholders the 8250 driver registers for legacy COM ports that are not
// there: a serial-core UART whose sysfs "type" reads 0 (PORT_UNKNOWN).
// `root` is where the file tree starts ("/" on a running system; a fixture
// folder in tests).
// Windows: the data strings of the values of the registry key
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (opened read-only), in
// the order the registry enumerates them; a `root` other than "/" names a
// key under HKEY_CURRENT_USER that is read instead (tests).
// A missing source (no such folder, no such key, no right to read it) gives an
// empty list; nothing is logged or thrown.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorin {

std::vector<std::string> ListSerialPorts(const std::filesystem::path& root = "/");

}  // namespace quorin
