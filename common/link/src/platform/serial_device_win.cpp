// The serial device on Windows: asio's serial_port opens "\\.\COMn" and sets
// what it knows (every speed, 1.5 stop bits included); the native handle adds
// mark/space parity, a read that takes only what the driver already holds
// (ClearCommError's queue count, so it never waits) and a bounded write.
// asio first: it brings in winsock2.h, which must come before windows.h.
#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include <windows.h>

#include <chrono>
#include <system_error>

#include "serial_device.h"

namespace quorin {
namespace {

using Port = asio::serial_port;

std::string OsText(DWORD error) {
  return std::error_code(static_cast<int>(error), std::system_category()).message();
}

constexpr std::size_t kPullLimit = 1 << 20;

class WinSerialDevice final : public SerialDevice {
 public:
  explicit WinSerialDevice(const SerialParameters& p) : port_(context_), device_(p.device) {
    std::error_code ec;
    port_.open(p.device, ec);
    if (ec) {
      throw SerialPortError("Ne morem odpreti " + p.device + ": " + ec.message());
    }
    port_.set_option(Port::baud_rate(p.baudRate), ec);
    Check("hitrosti " + std::to_string(p.baudRate), ec);
    port_.set_option(Port::character_size(static_cast<unsigned>(p.dataBits)), ec);
    Check("velikosti znaka", ec);
    const auto stop = p.stopBits == StopBits::Two            ? Port::stop_bits::two
                      : p.stopBits == StopBits::OnePointFive ? Port::stop_bits::onepointfive
                                                             : Port::stop_bits::one;
    port_.set_option(Port::stop_bits(stop), ec);
    Check("stop bitov", ec);
    const auto flow = p.flowControl == FlowControl::Hardware   ? Port::flow_control::hardware
                      : p.flowControl == FlowControl::Software ? Port::flow_control::software
                                                               : Port::flow_control::none;
    port_.set_option(Port::flow_control(flow), ec);
    Check("kontrole pretoka", ec);
    ApplyParity(p.parity);
  }

  PullResult Pull(std::string& into) override {
    const HANDLE handle = port_.native_handle();
    std::size_t total = 0;
    while (total < kPullLimit) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!::ClearCommError(handle, &errors, &status)) {
        return Lost(OsText(::GetLastError()));
      }
      if (status.cbInQue == 0) {
        return {};
      }
      char buffer[4096];
      const std::size_t want = status.cbInQue < sizeof buffer ? status.cbInQue : sizeof buffer;
      std::error_code ec;
      const std::size_t got = port_.read_some(asio::buffer(buffer, want), ec);
      if (ec) {
        return Lost(ec.message());
      }
      into.append(buffer, got);
      total += got;
    }
    return {};
  }

  bool Push(std::string_view bytes, int timeoutMs) override {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 1;
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
    if (!::SetCommTimeouts(port_.native_handle(), &timeouts)) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.empty()) {
      std::error_code ec;
      const std::size_t sent = port_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec || std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      bytes.remove_prefix(sent);
    }
    return true;
  }

 private:
  PullResult Lost(const std::string& why) const {
    return {true, "Naprava " + device_ + " ni več dosegljiva: " + why};
  }

  void Check(const std::string& what, const std::error_code& ec) {
    if (ec) {
      std::error_code ignored;
      port_.close(ignored);
      throw SerialPortError("Ne morem nastaviti " + what + " za " + device_ + ": " + ec.message());
    }
  }

  void ApplyParity(Parity parity) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const HANDLE handle = port_.native_handle();
    if (!::GetCommState(handle, &dcb)) {
      Check("paritete",
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    dcb.fParity = parity == Parity::None ? FALSE : TRUE;
    dcb.Parity = parity == Parity::Odd     ? ODDPARITY
                 : parity == Parity::Even  ? EVENPARITY
                 : parity == Parity::Mark  ? MARKPARITY
                 : parity == Parity::Space ? SPACEPARITY
                                           : NOPARITY;
    if (!::SetCommState(handle, &dcb)) {
      Check("paritete",
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
  }

  asio::io_context context_;
  Port port_;
  std::string device_;
};

}  // namespace

bool StopBitsAvailable(StopBits) {
  return true;
}

std::unique_ptr<SerialDevice> OpenSerialDevice(const SerialParameters& parameters) {
  return std::make_unique<WinSerialDevice>(parameters);
}

}  // namespace quorin
