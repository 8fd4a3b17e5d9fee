// The service's links beside the serial poll: the TCP link, read and
// supervised by the TcpAcquisition (nit01, nit02), and over the serial link
// the supervision thread nit02 that opens the port again.
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "daemon_unit1.h"

namespace quorin {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

void TDaemon1::TCPClientStatus(std::string_view status) {
  log_.Write("T TCP status: " + std::string(status));
}

void TDaemon1::StartTcpLink() {
  if (reachability_ == nullptr) {
    reachability_ = std::make_unique<PingReachability>(kServicePingWait, log_);
  }
  tcpClient_.SetStatusHandler([this](std::string_view status) { TCPClientStatus(status); });
  tcpClient_.SetHost(settings_.ip);
  tcpClient_.SetPort(
      static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings_.port) & 0xFFFFu));
  tcpClient_.SetConnectTimeout(timings_.connectTimeout);
  acquisition_ = std::make_unique<TcpAcquisition>(tcpClient_, *reachability_, acquisitionEvents_,
                                                  log_, timings_);
  // A weighing is answered once its record is in the queue on the disk: a
  // scale that got its answer does not send the weighing again.
  acquisition_->Configure(settings_.ip, settings_.reply, ReplyOrder::AfterKeeping);
  acquisition_->Nit01().Activate();
  // Supervision from the start, so that a first connect that fails is
  // retried once the heartbeat (the start time) is old.
  acquisition_->TouchLastActivity();
  acquisition_->Nit02().Activate();
}

void TDaemon1::StartSerialSupervision() {
  nextSerialCheck_ = SteadyClock::now() + timings_.heartbeatAge;
  serialSupervision_.SetOnRun([this](std::stop_token stop) { SuperviseSerialLink(stop); });
  serialSupervision_.SetOnException([this](const std::exception& error) {
    log_.Write("nit02 napaka");
    log_.Write(error.what());
  });
  serialSupervision_.Activate();
}

// Serial link: the port is opened again when it is not open (a failed start,
// a lost device), looked at every heartbeatAge (10 s) like the TCP link's
// heartbeat. The port belongs to the service
// thread, so the look and the opening run on Loop(); this thread waits.
void TDaemon1::SuperviseSerialLink(const std::stop_token& stop) {
  const auto now = SteadyClock::now();
  if (now < nextSerialCheck_) {
    SleepFor(stop, timings_.idleSupervisionWait);
    return;
  }
  nextSerialCheck_ = now + timings_.heartbeatAge;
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
  while (done.wait_for(timings_.idleSupervisionWait) != std::future_status::ready) {
    if (stop.stop_requested()) {
      return;  // the service is ending; its loop may never run the job
    }
  }
  try {
    done.get();
  } catch (const std::exception& error) {
    // An error ends only this pass: the next look comes 10 s later, so a
    // port that failed once is opened again and read.
    log_.Write("nit02 napaka");
    log_.Write(error.what());
  }
}

}  // namespace quorin
