// The serial link: the settings texts of vaga.ini mapped to port parameters,
// and the serial port object both programs read the scale through.
//
// Mapping: each settings text is compared exactly (letter case included) with
// the texts the editor offers; a text that matches nothing maps to nothing and
// the caller leaves that parameter as it was.
//
// SerialPort wraps asio's serial_port (which also drives pseudo-terminals)
// and reaches through its native handle for what asio lacks: mark and space
// parity, speeds without a POSIX constant (14400, 56000), a read that never
// waits and hang-up detection. Error model:
//   - Open() throws SerialPortError naming the device and the failure, with
//     the operating system's text ("... No such file or directory"); also
//     when the device refuses a parameter (a pseudo-terminal takes only 8
//     data bits), rather than reading with the wrong framing. 1.5 stop bits
//     where StopBitsAvailable() says no: the port keeps 1 (callers log it).
//   - Read() throws SerialPortError only when the port is not open. A device
//     that fails while open (hang-up, EIO, any read error: a USB adapter
//     pulled out) is reported in the result as deviceLost with the OS text,
//     once every complete line received before the loss has been taken; the
//     owner then closes the port.
//   - Write() reports a failure only through its result; nothing throws.
// Status reports (for a status line such as the editor's): the port was
// connected (Open succeeded), closed (Close of an open port), or a write
// waits because the device does not take its bytes (flow control held off:
// CTS low, XOFF received); once that write has sent everything, connected
// again. Each report carries the device name and comes on the calling
// thread, inside Open, Close or Write.
// Owned by one module (the service, the editor window) and used from one
// thread at a time; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorin/line_framer.h"

namespace quorin {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OnePointFive, Two };
enum class FlowControl { None, Hardware, Software };

struct SerialParameters {
  std::string device = "COM1";
  unsigned baudRate = 110;
  int dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
  FlowControl flowControl = FlowControl::None;

  friend bool operator==(const SerialParameters&, const SerialParameters&) = default;
};

// "1200" .. "115200" -> baud; "5".."8" -> data bits; "None", "Hardware",
// "XonXoff"; "None", "Odd", "Even", "Mark", "Space"; "1", "1,5", "2".
std::optional<unsigned> MapBaudRate(std::string_view text);
std::optional<int> MapDataBits(std::string_view text);
std::optional<FlowControl> MapFlowControl(std::string_view text);
std::optional<Parity> MapParity(std::string_view text);
std::optional<StopBits> MapStopBits(std::string_view text);

// Whether this platform's serial driver can send `stopBits` (POSIX has no
// 1.5 stop bits; Windows has).
bool StopBitsAvailable(StopBits stopBits);

// The platform's open device (the link layer's private src/serial_device.h).
class SerialDevice;

class SerialPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a status report says happened to the port.
enum class SerialStatus { Connected, Closed, Wait };

// What one Read() gave.
struct SerialRead {
  std::string text;              // a line without CR LF (line mode), or all bytes; may be empty
  std::size_t droppedBytes = 0;  // oldest unfinished bytes dropped by the waiting bound
  bool deviceLost = false;       // the device failed; nothing more will come
  std::string lossText;          // why, with the OS text (when deviceLost)
};

class SerialPort {
 public:
  using StatusHandler = std::function<void(SerialStatus status, std::string_view device)>;

  // A closed port with the defaults of SerialParameters, line mode off.
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Each takes effect at the next Open().
  void SetDevice(std::string device) { parameters_.device = std::move(device); }
  void SetBaudRate(unsigned baud) { parameters_.baudRate = baud; }
  void SetDataBits(int bits) { parameters_.dataBits = bits; }
  void SetParity(Parity parity) { parameters_.parity = parity; }
  void SetStopBits(StopBits stopBits) { parameters_.stopBits = stopBits; }
  void SetFlowControl(FlowControl flow) { parameters_.flowControl = flow; }
  const SerialParameters& Parameters() const { return parameters_; }

  // On: Read() returns one CR LF-ended line at most. Off: all bytes received.
  void SetLineMode(bool on) { lineMode_ = on; }
  bool LineMode() const { return lineMode_; }

  // Receives the status reports from now on (none when empty). A handler
  // that throws loses only its report.
  void SetStatusHandler(StatusHandler handler) { statusHandler_ = std::move(handler); }

  // Opens the device with the parameters set. Throws SerialPortError when the
  // device cannot be opened or refuses a parameter (the port stays closed).
  void Open();
  // Closes the device and forgets waiting bytes; allowed when closed.
  void Close() noexcept;
  bool IsOpen() const;

  // Takes what has arrived, never waiting for more (see the error model).
  SerialRead Read();
  // Line mode: whether a whole line waits to be taken (Read returns it
  // without pulling anything from the device first).
  bool HasLine() const;

  // Sends the bytes as they are, no line end added. Waits at most 30 s for a
  // device that does not take them (flow control held off), reporting the
  // wait. Returns false when not every byte went out (port closed, device
  // failed, time-out).
  bool Write(std::string_view bytes);

 private:
  void Report(SerialStatus status) noexcept;

  SerialParameters parameters_;
  bool lineMode_ = false;
  LineFramer framer_;
  std::unique_ptr<SerialDevice> device_;  // present while open
  bool lost_ = false;
  std::string lossText_;
  StatusHandler statusHandler_;
};

}  // namespace quorin
