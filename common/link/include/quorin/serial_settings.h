// ApplySerialSettings: the serial settings of vaga.ini onto a serial port,
// for the service's opening of its port and for the editor's.
//
// The five mappings in this order: speed, data bits, flow control, parity,
// stop bits (the tables of serial_link.h). For each text that matches, the
// port's parameter is set and "RS232 BaudRate: " (and so on) with the text
// is logged; a text that matches nothing is passed over silently and the
// parameter keeps its value (the new port's default, or an earlier
// mapping's). 1.5 stop bits where the platform has none: the port keeps its
// stop bits and that is logged too. Device and line mode are the caller's.
// Runs on the thread that owns the port.
#pragma once

#include "quorin/serial_link.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"

namespace quorin {

void ApplySerialSettings(SerialPort& port, const Settings& settings, const SwitchedLog& log);

}  // namespace quorin
