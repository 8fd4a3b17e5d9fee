// SerialAcquisition: the service's serial link. It owns the serial port
// (absent until first opened, replaced at each opening), the 50 ms poll
// `tserial` that takes every whole CR LF-ended line waiting at each tick
// (a scale that sends without pause outruns one line per tick), hands them
// on as one group and answers each once the group's records are kept, and
// the heartbeat of the poll.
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
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/serial_link.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"

namespace quorin {

class SerialAcquisition {
 public:
  // Where a tick's lines go: BeginLines, then Line for every line that is
  // not blank once trimmed (as read, without CR LF), then EndLines, which
  // keeps what the lines brought (one flush of the queue) and says for each
  // line handed on whether it is answered. EndLines also comes when a Line
  // throws (for the lines handed on before it).
  class LineHandler {
   public:
    virtual ~LineHandler() = default;
    virtual void BeginLines() = 0;
    virtual void Line(std::string_view line) = 0;
    virtual std::vector<bool> EndLines() = 0;
  };
  // At most this many lines in one tick; the rest wait for the next.
  static constexpr std::size_t kMaxLinesPerTick = 1000;

  SerialAcquisition(asio::io_context& loop, const Settings& settings, const SwitchedLog& log,
                    LineHandler& onLines);
  SerialAcquisition(const SerialAcquisition&) = delete;
  SerialAcquisition& operator=(const SerialAcquisition&) = delete;

  // Creates and opens the port of the settings and enables `tserial`; true
  // when the port is open. A failed opening logs, pauses 1 s and leaves the
  // poll disabled.
  bool OpenSerialLink(bool verbose);
  // One tick of `tserial`: takes the whole lines waiting, hands them on and
  // answers them; notices a device that has gone.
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
  LineHandler& onLines_;

  std::unique_ptr<SerialPort> serial_;
  asio::steady_timer tserial_{loop_};  // tserial: the 50 ms serial poll
  bool tserialEnabled_ = false;
  unsigned tserialGeneration_ = 0;  // a tick of an older enabling does nothing
  std::chrono::steady_clock::time_point tserialDue_;
  std::vector<std::string> received_;  // the lines of the current tick
  // steady_clock ticks of the last tick with an open port.
  std::atomic<std::chrono::steady_clock::rep> lastActivity_{0};
};

}  // namespace quorin
