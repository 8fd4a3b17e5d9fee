/*
 * Opens the port and applies the settings asio knows, turning a refusal into a SerialPortError
 * that carries the OS text.
 */
#include "asio_serial_device.h"

namespace quorin {

using Port = asio::serial_port;

AsioSerialDevice::AsioSerialDevice(const std::string& device) : port_(context_), device_(device) {
  std::error_code ec;
  port_.open(device, ec);
  if (ec) {
    throw SerialPortError("Ne morem odpreti " + device + ": " + ec.message());
  }
}

void AsioSerialDevice::SetDataBits(int dataBits) {
  SetOption(Port::character_size(static_cast<unsigned>(dataBits)), "velikosti znaka");
}

void AsioSerialDevice::SetFlowControl(FlowControl flow) {
  const auto type = flow == FlowControl::Hardware   ? Port::flow_control::hardware
                    : flow == FlowControl::Software ? Port::flow_control::software
                                                    : Port::flow_control::none;
  SetOption(Port::flow_control(type), "kontrole pretoka");
}

void AsioSerialDevice::Check(const std::string& what, const std::error_code& ec) {
  if (ec) {
    // The close has its own error code so that the one being reported stays intact for the message
    // below.
    std::error_code ignored;
    port_.close(ignored);
    throw SerialPortError("Ne morem nastaviti " + what + " za " + device_ + ": " + ec.message());
  }
}

SerialDevice::PullResult AsioSerialDevice::Lost(const std::string& why) const {
  // Unlike Check, this neither closes the port nor throws: the loss travels back to the caller as
  // the result of Pull.
  return {true, "Naprava " + device_ + " ni več dosegljiva: " + why};
}

}  // namespace quorin
