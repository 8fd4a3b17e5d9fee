// The serial device on Windows: asio's serial_port opens "\\.\COMn" and sets
// what it knows (every speed, 1.5 stop bits included); the native handle adds
// mark/space parity, a read that takes only what the driver already holds
// (ClearCommError's queue count, so it never waits) and a bounded write.
// asio first (through asio_serial_device.h): it brings in winsock2.h, which
// must come before windows.h.
#include "asio_serial_device.h"

#include <windows.h>

#include <chrono>

#include "quorin/system_error_text.h"

namespace quorin {
namespace {

using Port = asio::serial_port;

class WinSerialDevice final : public AsioSerialDevice {
 public:
  explicit WinSerialDevice(const SerialParameters& p) : AsioSerialDevice(p.device) {
    SetOption(Port::baud_rate(p.baudRate), "hitrosti " + std::to_string(p.baudRate));
    SetDataBits(p.dataBits);
    const auto stop = p.stopBits == StopBits::Two            ? Port::stop_bits::two
                      : p.stopBits == StopBits::OnePointFive ? Port::stop_bits::onepointfive
                                                             : Port::stop_bits::one;
    SetOption(Port::stop_bits(stop), "stop bitov");
    SetFlowControl(p.flowControl);
    ApplyParity(p.parity);
  }

  PullResult Pull(std::string& into) override {
    const HANDLE handle = AsioPort().native_handle();
    std::size_t total = 0;
    while (total < kPullLimit) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!::ClearCommError(handle, &errors, &status)) {
        return Lost(LastSystemErrorText());
      }
      if (status.cbInQue == 0) {
        return {};
      }
      char buffer[4096];
      const std::size_t want = status.cbInQue < sizeof buffer ? status.cbInQue : sizeof buffer;
      std::error_code ec;
      const std::size_t got = AsioPort().read_some(asio::buffer(buffer, want), ec);
      if (ec) {
        return Lost(ec.message());
      }
      into.append(buffer, got);
      total += got;
    }
    return {};
  }

  bool Push(std::string_view bytes, int timeoutMs, const std::function<void()>& waiting) override {
    const HANDLE handle = AsioPort().native_handle();
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 1;
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
    if (!::SetCommTimeouts(handle, &timeouts)) {
      return false;
    }
    // The write below blocks in the driver while the output is held (CTS
    // low, XOFF received): that is the wait to report.
    DWORD errors = 0;
    COMSTAT status{};
    if (::ClearCommError(handle, &errors, &status) &&
        (status.fCtsHold || status.fDsrHold || status.fRlsdHold || status.fXoffHold)) {
      waiting();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.empty()) {
      std::error_code ec;
      const std::size_t sent = AsioPort().write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec || std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      bytes.remove_prefix(sent);
    }
    return true;
  }

 private:
  void ApplyParity(Parity parity) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const HANDLE handle = AsioPort().native_handle();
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
};

}  // namespace

bool StopBitsAvailable(StopBits) {
  return true;
}

std::unique_ptr<SerialDevice> OpenSerialDevice(const SerialParameters& parameters) {
  return std::make_unique<WinSerialDevice>(parameters);
}

}  // namespace quorin
