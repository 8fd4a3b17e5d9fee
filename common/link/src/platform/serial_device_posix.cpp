// The serial device on POSIX: asio's serial_port opens the device (raw mode,
// O_NONBLOCK, O_NOCTTY) and sets what it knows; termios on the native handle
// adds mark/space parity and speeds without a B constant. Reads and writes go
// straight to the non-blocking descriptor so that a read never waits.
#include "asio_serial_device.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "quorin/system_error_text.h"
#include "serial_custom_speed.h"

namespace quorin {
namespace {

using Port = asio::serial_port;

class PosixSerialDevice final : public AsioSerialDevice {
 public:
  explicit PosixSerialDevice(const SerialParameters& p) : AsioSerialDevice(p.device) {
    SetDataBits(p.dataBits);
    ApplyParity(p.parity);
    // 1.5 stop bits do not exist here (StopBitsAvailable): the port keeps 1.
    SetOption(
        Port::stop_bits(p.stopBits == StopBits::Two ? Port::stop_bits::two : Port::stop_bits::one),
        "stop bitov");
    SetFlowControl(p.flowControl);
    // The speed last: a custom speed set through termios2 would be undone by
    // a later tcsetattr.
    std::error_code ec;
    AsioPort().set_option(Port::baud_rate(p.baudRate), ec);
    if (ec == asio::error::invalid_argument) {
      const int error = SetCustomSerialSpeed(AsioPort().native_handle(), p.baudRate);
      ec = error == 0 ? std::error_code() : std::error_code(error, std::system_category());
    }
    Check("hitrosti " + std::to_string(p.baudRate), ec);
  }

  PullResult Pull(std::string& into) override {
    const int fd = AsioPort().native_handle();
    char buffer[4096];
    std::size_t total = 0;
    while (total < kPullLimit) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        total += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Lost(SystemErrorText(static_cast<unsigned long>(errno)));
      }
      break;  // nothing more now, or end of file on a hung-up line (poll says)
    }
    pollfd state{fd, POLLIN, 0};
    if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return Lost("zveza prekinjena (hang-up)");
    }
    return {};
  }

  bool Push(std::string_view bytes, int timeoutMs, const std::function<void()>& waiting) override {
    const int fd = AsioPort().native_handle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool waited = false;
    while (!bytes.empty()) {
      const ssize_t sent = ::write(fd, bytes.data(), bytes.size());
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      if (!waited) {
        waited = true;
        waiting();
      }
      pollfd state{fd, POLLOUT, 0};
      ::poll(&state, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  void ApplyParity(Parity parity) {
    if (parity == Parity::None || parity == Parity::Odd || parity == Parity::Even) {
      const auto type = parity == Parity::Odd    ? Port::parity::odd
                        : parity == Parity::Even ? Port::parity::even
                                                 : Port::parity::none;
      SetOption(Port::parity(type), "paritete");
      return;
    }
    // Mark and space: a parity bit that is always 1 or 0 (CMSPAR), checked on
    // input like asio's odd and even.
    const int fd = AsioPort().native_handle();
    termios options{};
    if (::tcgetattr(fd, &options) != 0) {
      Check("paritete", std::error_code(errno, std::system_category()));
    }
    options.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | PARMRK);
    options.c_iflag |= INPCK;
    options.c_cflag |= PARENB | CMSPAR;
    if (parity == Parity::Mark) {
      options.c_cflag |= PARODD;
    } else {
      options.c_cflag &= ~static_cast<tcflag_t>(PARODD);
    }
    if (::tcsetattr(fd, TCSANOW, &options) != 0) {
      Check("paritete", std::error_code(errno, std::system_category()));
    }
  }
};

}  // namespace

bool StopBitsAvailable(StopBits stopBits) {
  return stopBits != StopBits::OnePointFive;
}

std::unique_ptr<SerialDevice> OpenSerialDevice(const SerialParameters& parameters) {
  return std::make_unique<PosixSerialDevice>(parameters);
}

}  // namespace quorin
