// AsioSerialDevice: the part of a serial device that both platforms share.
// asio's serial_port opens the device and sets the options asio knows; the
// refusal and loss texts are the same everywhere. Each platform's device
// (serial_device_posix.cpp, serial_device_win.cpp) derives from it and adds
// what needs the native handle: the parameters asio lacks, a read that never
// waits and a bounded write. Used by its SerialPort only.
//
// On Windows asio must come before windows.h (it brings in winsock2.h): this
// header is included first.
#pragma once

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>
#include <cstddef>
#include <string>
#include <system_error>

#include "serial_device.h"

namespace quorin {

class AsioSerialDevice : public SerialDevice {
 protected:
  // Opens `device`; throws SerialPortError "Ne morem odpreti <device>: ...".
  explicit AsioSerialDevice(const std::string& device);

  // Reads at most this much per Pull, so that a stream faster than the
  // reader cannot hold the caller's thread.
  static constexpr std::size_t kPullLimit = 1 << 20;

  // Sets an option asio knows; a refusal closes the port and throws.
  template <typename Option>
  void SetOption(const Option& option, const std::string& what) {
    std::error_code ec;
    port_.set_option(option, ec);
    Check(what, ec);
  }
  // The data bits and the flow control, as asio spells them.
  void SetDataBits(int dataBits);
  void SetFlowControl(FlowControl flow);

  // On an error: closes the port and throws SerialPortError
  // "Ne morem nastaviti <what> za <device>: <the OS text>".
  void Check(const std::string& what, const std::error_code& ec);

  // A Pull result for a device that has failed or hung up.
  PullResult Lost(const std::string& why) const;

  asio::serial_port& AsioPort() { return port_; }

 private:
  asio::io_context context_;
  asio::serial_port port_;
  std::string device_;
};

}  // namespace quorin
