// SerialAcquisition: opening the port and the 50 ms poll `tserial`.
//
// The poll is an asio timer on the service loop, so a tick never runs beside
// a handler. States of the poll:
//
//   disabled --EnableSerialPoll--> enabled (a wait armed on tserial_)
//   enabled  --tick--> enabled (re-armed 50 ms after the last due time;
//                               missed ticks do not pile up)
//   enabled  --DisableSerialPoll--> disabled
//
// A tick already queued when the poll is disabled sees a newer generation and
// does nothing, so disabling and enabling again never runs two chains.
#include "serial_acquisition.h"

#include <asio/error.hpp>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

#include "quorin/serial_settings.h"
#include "quorin/text_util.h"

namespace quorin {
namespace {

constexpr std::chrono::milliseconds kSerialTick{50};
constexpr std::chrono::milliseconds kPauseAfterFailedOpen{1000};

}  // namespace

SerialAcquisition::SerialAcquisition(asio::io_context& loop, const Settings& settings,
                                     const SwitchedLog& log, LineHandler& onLines)
    : loop_(loop), settings_(settings), log_(log), onLines_(onLines) {}

bool SerialAcquisition::OpenSerialLink(bool verbose) {
  DisableSerialPoll();
  if (serial_ != nullptr) {
    serial_->Close();
  }
  serial_ = std::make_unique<SerialPort>();
  serial_->SetDevice(settings_.comName);
  serial_->SetLineMode(true);

  // The mapping's lines only when verbose.
  const SwitchedLog talk = verbose ? log_ : SwitchedLog();
  talk.Write("RS232 izbran: " + serial_->Parameters().device);

  // A text that matches no row leaves the new port's default, silently.
  ApplySerialSettings(*serial_, settings_, talk);

  try {
    serial_->Open();
  } catch (const SerialPortError& e) {
    log_.Write("Napaka pri odpiranju COMa, 1s pavze");
    log_.Write(e.what());
    std::this_thread::sleep_for(kPauseAfterFailedOpen);
    return false;
  }
  log_.Write(settings_.comName + " odprt");
  EnableSerialPoll();
  return true;
}

void SerialAcquisition::tserialTimer() {
  received_.clear();
  SerialRead read;
  std::size_t dropped = 0;
  if (SerialPortOpen()) {
    try {
      do {
        read = serial_->Read();
        dropped += read.droppedBytes;
        received_.push_back(read.text);
      } while (!read.deviceLost && received_.size() < kMaxLinesPerTick && serial_->HasLine());
      if (!read.deviceLost) {
        TouchLastActivity();
      }
    } catch (const SerialPortError& e) {
      log_.Write("Serial.ReadData napaka");
      log_.Write(e.what());
    }
  }
  if (dropped > 0) {
    log_.Write("RS232 brez CR LF: zavrženih " + std::to_string(dropped) + " najstarejših bajtov");
  }

  std::vector<bool> answers;
  std::size_t handed = 0;
  std::exception_ptr failed;
  bool begun = false;
  try {
    for (const std::string& line : received_) {
      if (TrimView(line).empty()) {
        continue;
      }
      if (!begun) {
        onLines_.BeginLines();
        begun = true;
      }
      log_.Write("RS232: " + line);
      onLines_.Line(line);
      ++handed;
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (begun) {
    answers = onLines_.EndLines();
  }
  // Each weighing is answered once its record is kept; the scale may send
  // one that is not again. A weighing kept is stored also when the scale
  // does not take its answer.
  if (!settings_.reply.empty()) {
    for (std::size_t i = 0; i < handed && i < answers.size(); ++i) {
      if (answers[i] && !serial_->Write(settings_.reply)) {
        log_.Write("RS232: napaka pri pošiljanju odgovora: " + settings_.reply);
      }
    }
  }

  // A device that has gone (unplugged adapter) is closed once, after the last
  // line it delivered, so that the supervision can open it again; a closed
  // port no longer refreshes the heartbeat.
  if (read.deviceLost) {
    log_.Write("Serial.ReadData napaka");
    log_.Write(read.lossText);
    serial_->Close();
  }
  if (failed) {
    std::rethrow_exception(failed);
  }
}

bool SerialAcquisition::SerialPortOpen() const {
  return serial_ != nullptr && serial_->IsOpen();
}

void SerialAcquisition::TouchLastActivity() {
  lastActivity_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::steady_clock::time_point SerialAcquisition::LastActivity() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastActivity_.load()));
}

void SerialAcquisition::EnableSerialPoll() {
  tserialEnabled_ = true;
  ++tserialGeneration_;
  tserialDue_ = std::chrono::steady_clock::now();
  ArmSerialPoll();
}

void SerialAcquisition::DisableSerialPoll() {
  tserialEnabled_ = false;
  ++tserialGeneration_;
  tserial_.cancel();
}

void SerialAcquisition::ArmSerialPoll() {
  const auto now = std::chrono::steady_clock::now();
  tserialDue_ += kSerialTick;
  if (tserialDue_ <= now) {
    tserialDue_ = now + kSerialTick;
  }
  tserial_.expires_at(tserialDue_);
  const unsigned generation = tserialGeneration_;
  tserial_.async_wait([this, generation](const std::error_code& ec) {
    if (ec || !tserialEnabled_ || generation != tserialGeneration_) {
      return;
    }
    try {
      tserialTimer();
    } catch (const std::exception& e) {
      // A failing tick (the log cannot be written) must not end the poll or
      // the service loop; the next tick tries again.
      std::cerr << "quorinservice: " << e.what() << '\n';
    }
    if (tserialEnabled_ && generation == tserialGeneration_) {
      ArmSerialPoll();
    }
  });
}

}  // namespace quorin
