/*
 * Maps settings texts to typed serial parameters and runs one open device behind SerialPort.
 * Opening replaces the previous device. Each read pulls what has arrived into the framer, then
 * hands out either one line or everything buffered, depending on the line mode. A loss found while
 * reading is remembered until the port is closed or reopened; from then on reads serve only
 * buffered data and writes are refused. Status changes go to an optional handler whose exceptions
 * are swallowed.
 */
#include "quorin/serial_link.h"

#include <array>
#include <utility>

#include "serial_device.h"

namespace quorin {
namespace {

template <typename T>
struct Row {
  std::string_view text;
  T value;
};

// The match is exact, including case: "None" is found, while "none" or "9600 " gives nullopt,
// which leaves the fallback to the caller.
template <typename T, std::size_t N>
std::optional<T> Lookup(const std::array<Row<T>, N>& table, std::string_view text) {
  for (const auto& row : table) {
    if (row.text == text) {
      return row.value;
    }
  }
  return std::nullopt;
}

// "57600" and "115200" are offered by the editor's speed box; without their
// rows such a port would silently open at the default 110 baud.
constexpr std::array<Row<unsigned>, 10> kBaudRates{{{"1200", 1200},
                                                    {"2400", 2400},
                                                    {"4800", 4800},
                                                    {"9600", 9600},
                                                    {"14400", 14400},
                                                    {"19200", 19200},
                                                    {"38400", 38400},
                                                    {"56000", 56000},
                                                    {"57600", 57600},
                                                    {"115200", 115200}}};
constexpr std::array<Row<int>, 4> kDataBits{{{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}}};
constexpr std::array<Row<FlowControl>, 3> kFlowControls{{{"None", FlowControl::None},
                                                         {"Hardware", FlowControl::Hardware},
                                                         {"XonXoff", FlowControl::Software}}};
constexpr std::array<Row<Parity>, 5> kParities{{{"None", Parity::None},
                                                {"Odd", Parity::Odd},
                                                {"Even", Parity::Even},
                                                {"Mark", Parity::Mark},
                                                {"Space", Parity::Space}}};
// The text uses a decimal comma, so "1.5" finds no row.
constexpr std::array<Row<StopBits>, 3> kStopBits{
    {{"1", StopBits::One}, {"1,5", StopBits::OnePointFive}, {"2", StopBits::Two}}};

// How long Write() waits for a device that does not take its bytes.
constexpr int kWriteTimeoutMs = 30000;

}  // namespace

std::optional<unsigned> MapBaudRate(std::string_view text) {
  return Lookup(kBaudRates, text);
}
std::optional<int> MapDataBits(std::string_view text) {
  return Lookup(kDataBits, text);
}
std::optional<FlowControl> MapFlowControl(std::string_view text) {
  return Lookup(kFlowControls, text);
}
std::optional<Parity> MapParity(std::string_view text) {
  return Lookup(kParities, text);
}
std::optional<StopBits> MapStopBits(std::string_view text) {
  return Lookup(kStopBits, text);
}

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() = default;

void SerialPort::Report(SerialStatus status) noexcept {
  if (!statusHandler_) {
    return;
  }
  try {
    statusHandler_(status, parameters_.device);
  } catch (...) {
    // A status line that cannot be shown changes nothing about the port.
  }
}

void SerialPort::Open() {
  // The old device is released before the new one is opened. If opening throws, the port therefore
  // stays closed and Connected is not reported.
  Close();  // also forgets the old port's waiting bytes and loss
  device_ = OpenSerialDevice(parameters_);
  Report(SerialStatus::Connected);
}

void SerialPort::Close() noexcept {
  // Taken before the reset, so closing a port that is not open reports nothing.
  const bool wasOpen = device_ != nullptr;
  device_.reset();
  framer_.Clear();
  lost_ = false;
  lossText_.clear();
  if (wasOpen) {
    Report(SerialStatus::Closed);
  }
}

bool SerialPort::IsOpen() const {
  return device_ != nullptr;
}

SerialRead SerialPort::Read() {
  if (device_ == nullptr) {
    throw SerialPortError("Port " + parameters_.device + " ni odprt");
  }
  SerialRead result;
  if (!lost_) {
    std::string bytes;
    SerialDevice::PullResult pulled = device_->Pull(bytes);
    // Fed before the loss is examined, because a pull can append bytes and then fail; those bytes
    // still count.
    result.droppedBytes = framer_.Feed(bytes);
    if (pulled.lost) {
      lost_ = true;
      lossText_ = std::move(pulled.why);
    }
  }
  if (lineMode_) {
    // Empty text when no complete line is buffered yet; the unfinished part stays in the framer.
    result.text = framer_.TakeLine().value_or(std::string());
  } else {
    result.text = framer_.TakeAll();
  }
  // Lines that arrived before the loss are still handed out, one per read.
  if (lost_ && !framer_.HasLine()) {
    // With two lines buffered at the loss, line mode returns the first without the flag and the
    // second together with it. An unfinished tail does not delay the flag.
    result.deviceLost = true;
    // Copied, not moved, so that later reads can report the same reason again.
    result.lossText = lossText_;
  }
  return result;
}

bool SerialPort::HasLine() const {
  return framer_.HasLine();
}

bool SerialPort::Write(std::string_view bytes) {
  // Unlike Read, a closed port is answered with false here, not with an exception.
  if (device_ == nullptr || lost_) {
    return false;
  }
  bool waited = false;
  const bool sent = device_->Push(bytes, kWriteTimeoutMs, [&] {
    waited = true;
    Report(SerialStatus::Wait);
  });
  // Only a write that reported Wait reports Connected afterwards; an unhindered one sends no
  // status.
  if (sent && waited) {
    Report(SerialStatus::Connected);  // the device takes bytes again
  }
  return sent;
}

}  // namespace quorin
