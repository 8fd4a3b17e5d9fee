/*
 * Carries the five serial settings from their texts to the port and logs each one that is
 * recognised. A text its Map function does not know leaves that parameter as it was and writes
 * nothing to the log.
 */
#include "quorin/serial_settings.h"

namespace quorin {

void ApplySerialSettings(SerialPort& port, const Settings& settings, const SwitchedLog& log) {
  if (const auto baud = MapBaudRate(settings.baudRate)) {
    port.SetBaudRate(*baud);
    log.Write("RS232 BaudRate: " + settings.baudRate);
  }
  if (const auto bits = MapDataBits(settings.dataBits)) {
    port.SetDataBits(*bits);
    log.Write("RS232 DataBits: " + settings.dataBits);
  }
  if (const auto flow = MapFlowControl(settings.flowControl)) {
    port.SetFlowControl(*flow);
    log.Write("RS232 FlowControl: " + settings.flowControl);
  }
  if (const auto parity = MapParity(settings.parity)) {
    port.SetParity(*parity);
    log.Write("RS232 Parity: " + settings.parity);
  }
  if (const auto stopBits = MapStopBits(settings.stopBits)) {
    // Logged before the check, so a refused "1,5" leaves two lines: the wish, then the value that
    // stays, for example "ostane 1".
    log.Write("RS232 StopBits: " + settings.stopBits);
    if (StopBitsAvailable(*stopBits)) {
      port.SetStopBits(*stopBits);
    } else {
      log.Write("RS232 StopBits: " + settings.stopBits + " ni na voljo, ostane " +
                (port.Parameters().stopBits == StopBits::Two ? "2" : "1"));
    }
  }
}

}  // namespace quorin
