// SerialAcquisition: the service's serial link. It owns the serial port
// (absent until first opened, replaced at each opening), the 50 ms poll
// `tserial` that takes at most one CR LF-ended line per tick, answers it and
// hands it on, and the heartbeat of the poll.
//
// Owned by TDaemon1, which gives it its loop, settings and log (they outlive
// it; the settings are loaded before the first opening). Every member runs
// on the service thread (the thread that runs the loop the poll's timer is
// on), except LastActivity and TouchLastActivity: any thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorin/serial_link.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"

namespace quorin {

class SerialAcquisition {
 public:
  // Called with every line that is not blank once trimmed, after its answer.
  using LineHandler = std::function<void(std::string_view)>;

  SerialAcquisition(asio::io_context& loop, const Settings& settings, const SwitchedLog& log,
                    LineHandler onLine);
  SerialAcquisition(const SerialAcquisition&) = delete;
  SerialAcquisition& operator=(const SerialAcquisition&) = delete;

  // Creates and opens the port of the settings and enables `tserial`; true
  // when the port is open. A failed opening logs, pauses 1 s and leaves the
  // poll disabled.
  bool OpenSerialLink(bool verbose);
  // One tick of `tserial`: takes at most one line, answers it and hands it
  // on; notices a device that has gone.
  void tserialTimer();
  // Stops the poll; the port stays as it is.
  void DisableSerialPoll();
  bool SerialPortOpen() const;

  // The heartbeat: the last tick with an open port (or the start).
  void TouchLastActivity();
  std::chrono::steady_clock::time_point LastActivity() const;

 private:
  void EnableSerialPoll();
  void ArmSerialPoll();

  asio::io_context& loop_;
  const Settings& settings_;
  const SwitchedLog& log_;
  LineHandler onLine_;

  std::unique_ptr<SerialPort> serial_;
  asio::steady_timer tserial_{loop_};  // tserial: the 50 ms serial poll
  bool tserialEnabled_ = false;
  unsigned tserialGeneration_ = 0;  // a tick of an older enabling does nothing
  std::chrono::steady_clock::time_point tserialDue_;
  std::string received_;  // the text of the current tick
  // steady_clock ticks of the last tick with an open port.
  std::atomic<std::chrono::steady_clock::rep> lastActivity_{0};
};

}  // namespace quorin
