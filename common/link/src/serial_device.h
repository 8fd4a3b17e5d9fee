// SerialDevice: one open serial device of the platform, behind SerialPort.
// Created by OpenSerialDevice with every parameter applied; closed when
// destroyed. Used by its SerialPort only. Implemented per platform
// (serial_device_posix.cpp, serial_device_win.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorin/serial_link.h"

namespace quorin {

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  struct PullResult {
    bool lost = false;  // the device failed or hung up
    std::string why;    // the OS text when lost
  };
  // Appends every byte that has arrived to `into`, without waiting.
  virtual PullResult Pull(std::string& into) = 0;

  // Sends all of `bytes`, waiting at most `timeoutMs` in total. Calls
  // `waiting` once, before it first waits for a device that does not take
  // bytes (flow control held off, the output buffer full).
  virtual bool Push(std::string_view bytes, int timeoutMs,
                    const std::function<void()>& waiting) = 0;
};

// Throws SerialPortError naming the device and the failure.
std::unique_ptr<SerialDevice> OpenSerialDevice(const SerialParameters& parameters);

}  // namespace quorin
