// The TCP link of the service: the reading thread nit01, the supervision
// thread nit02 ("kontrola") and the link's start.
//
// nit01 makes pass after pass: reachability check, connect when needed, read
// one line, answer it, hand it to the decoder, refresh the heartbeat. nit02
// acts only when the heartbeat is more than 10 s old: it drops and makes the
// connection again and restarts nit01, or stops nit01 while the scale does
// not answer. Only these waits pace the passes: the echo wait, the read and
// connect time-outs, an idle supervision pass (100 ms), a pass that ended in
// a failed check or connect, or a supervision pass that acted (such passes
// come at most once a second) and the
// 10 s back-off after an error of the supervision's connection steps.
// Over the serial link nit02 only opens the port again when it is not open.
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "daemon_unit1.h"
#include "quorin/text_util.h"

namespace quorin {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kHeartbeatAge{10};
constexpr std::chrono::milliseconds kIdleSupervisionWait{100};
constexpr std::chrono::seconds kFailedPassInterval{1};
constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr std::chrono::milliseconds kSupervisionBackoff{10000};
constexpr std::size_t kMaxLineLength = 1024;
constexpr std::chrono::seconds kSerialReopenInterval{10};

// Lets a pass that began at `began` end no sooner than a second after its
// beginning: for passes that did not read or wait for data.
void PacePass(const std::stop_token& stop, SteadyClock::time_point began) {
  const auto left = began + kFailedPassInterval - SteadyClock::now();
  if (left > SteadyClock::duration::zero()) {
    SleepFor(stop, left);
  }
}

}  // namespace

void TDaemon1::SetReachabilityCheck(std::unique_ptr<ReachabilityCheck> check) {
  reachability_ = std::move(check);
}

void TDaemon1::TCPClientStatus(std::string_view status) {
  log_.Write("T TCP status: " + std::string(status));
}

void TDaemon1::StartTcpLink() {
  if (reachability_ == nullptr) {
    reachability_ = std::make_unique<PingReachability>(kServicePingWait, log_);
  }
  tcpClient_.SetHost(settings_.ip);
  tcpClient_.SetPort(
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings_.port) & 0xFFFFu));
  tcpClient_.SetConnectTimeout(kConnectTimeout);
  tcpClient_.SetReadTimeout(TcpLink::kDefaultTimeout);
  nit01_.Activate();
  // Supervision from the start, so that a first connect that fails is
  // retried once the heartbeat (the start time) is 10 s old.
  TouchLastActivity();
  nit02_.Activate();
}

void TDaemon1::ReadTcpPass(const std::stop_token& stop) {
  const auto began = SteadyClock::now();
  if (!reachability_->IsReachable(settings_.ip)) {
    if (tcpClient_.Connected()) {
      tcpClient_.DropConnection();
      log_.Write("T TCP: prekinjeno");
    }
    PacePass(stop, began);
    return;
  }
  if (!tcpClient_.Connected()) {
    // A failed connect ends this thread; the supervision restarts it.
    tcpClient_.Connect();
    return;
  }
  std::string line;
  try {
    tcpClient_.SetMaxLineLength(kMaxLineLength);
    line = tcpClient_.ReadLine();
  } catch (const std::exception&) {
    line.clear();  // a read error ends only this pass
  }
  if (!Trim(line).empty()) {
    if (!settings_.reply.empty()) {
      tcpClient_.WriteLine(settings_.reply);
    }
    log_.Write("T TCP: " + line);
    DecodeMessage(line);
  }
  TouchLastActivity();
  if (!nit02_.Active()) {
    TouchLastActivity();
    nit02_.Activate();
  }
}

void TDaemon1::StartSerialSupervision() {
  nextSerialCheck_ = SteadyClock::now() + kSerialReopenInterval;
  nit02_.Activate();
}

// Serial link: the port is opened again when it is not open (a failed start,
// a lost device), looked at every 10 s. The port belongs to the service
// thread, so the look and the opening run on Loop(); this thread waits.
void TDaemon1::SuperviseSerialLink(const std::stop_token& stop) {
  const auto now = SteadyClock::now();
  if (now < nextSerialCheck_) {
    SleepFor(stop, kIdleSupervisionWait);
    return;
  }
  nextSerialCheck_ = now + kSerialReopenInterval;
  auto reopened = std::make_shared<std::promise<void>>();
  std::future<void> done = reopened->get_future();
  asio::post(loop_, [this, reopened] {
    try {
      if (!SerialPortOpen()) {
        OpenSerialLink(false);
      }
      reopened->set_value();
    } catch (...) {
      reopened->set_exception(std::current_exception());
    }
  });
  while (done.wait_for(kIdleSupervisionWait) != std::future_status::ready) {
    if (stop.stop_requested()) {
      return;  // the service is ending; its loop may never run the job
    }
  }
  done.get();  // an error of the opening ends this thread (nit02Exception)
}

void TDaemon1::SupervisePass(const std::stop_token& stop) {
  if (linkChoice_ == LinkChoice::Serial) {
    SuperviseSerialLink(stop);
    return;
  }
  const auto now = SteadyClock::now();
  const SteadyClock::time_point last{SteadyClock::duration{lastActivity_.load()}};
  if (now <= last + kHeartbeatAge) {
    SleepFor(stop, kIdleSupervisionWait);
    return;
  }
  if (!reachability_->IsReachable(settings_.ip)) {
    log_.Write("TCP ne morem pingat " + settings_.ip);
    if (nit01_.Active()) {
      nit01_.Deactivate();
    }
    if (tcpClient_.Connected()) {
      tcpClient_.DropConnection();
    }
    PacePass(stop, now);
    return;
  }
  log_.Write("TCP ping ok, čakam podatke");
  try {
    if (tcpClient_.Connected()) {
      try {
        log_.Write("TCP ni podatkov");
        tcpClient_.DropConnection();
      } catch (const std::exception& error) {
        log_.Write(std::string("TCP napaka pri prekinjanju: ") + error.what());
      }
    }
    if (!tcpClient_.Connected()) {
      try {
        tcpClient_.SetConnectTimeout(kConnectTimeout);
        tcpClient_.Connect();
      } catch (const std::exception& error) {
        log_.Write(std::string("TCP povezava napaka: ") + error.what());
      }
    }
    if (tcpClient_.Connected()) {
      log_.Write("TCP povezava OK");
      if (!nit01_.Active()) {
        TouchLastActivity();
        nit01_.Activate();
      }
    }
  } catch (const std::exception& error) {
    log_.Write("TCP Ne morem se povezat");
    log_.Write(error.what());
    log_.Write("spim 10s");
    SleepFor(stop, kSupervisionBackoff);
    return;
  }
  // Also after a reconnect: should the reader stay without a connected pass,
  // the next supervision pass comes a second later, not at once.
  PacePass(stop, now);
}

void TDaemon1::nit02Exception(const std::exception& error) {
  log_.Write("nit02 napaka");
  log_.Write(error.what());
}

}  // namespace quorin
