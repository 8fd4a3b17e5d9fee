#include "quorin/tcp_acquisition.h"

#include <string>

#include "quorin/text_util.h"

namespace quorin {

using SteadyClock = std::chrono::steady_clock;

TcpAcquisition::TcpAcquisition(TcpLink& link, ReachabilityCheck& reachability,
                               TcpAcquisitionEvents& events, SwitchedLog log,
                               AcquisitionTimings timings)
    : link_(link), reachability_(reachability), events_(events), log_(log), timings_(timings) {
  nit01_.SetOnRun([this](std::stop_token stop) { ReadTcpPass(stop); });
  nit01_.SetOnEnded([this] { events_.ThreadEnded(AcquisitionThread::Reader); });
  nit02_.SetOnRun([this](std::stop_token stop) {
    const auto began = SteadyClock::now();
    try {
      SupervisePass(stop);
    } catch (const std::exception& error) {
      // An error ends only its pass: while the reader makes no connected
      // pass nothing would start the supervision again, and the link would
      // stay down for good.
      try {
        nit02Exception(error);
      } catch (const std::exception&) {
        // An observer that fails as well changes nothing of the above.
      }
      PacePass(stop, began);
    }
  });
  nit02_.SetOnException([this](const std::exception& error) { nit02Exception(error); });
  nit02_.SetOnEnded([this] { events_.ThreadEnded(AcquisitionThread::Supervisor); });
}

TcpAcquisition::~TcpAcquisition() {
  Close();
}

void TcpAcquisition::Close() {
  // The reader first: its read or connect holds the link, which a
  // supervision pass may be waiting for.
  nit01_.Deactivate();
  nit02_.Close();
  nit01_.Close();  // also a reader the last supervision pass started
}

void TcpAcquisition::Configure(std::string host, std::string reply, ReplyOrder order) {
  host_ = std::move(host);
  reply_ = std::move(reply);
  replyOrder_ = order;
}

void TcpAcquisition::Answer() {
  if (reply_.empty()) {
    return;
  }
  try {
    link_.WriteLine(reply_);
  } catch (const std::exception& error) {
    // The weighing has been read: it is decoded and stored whether or not
    // the scale got its answer. The failed write closed the connection; the
    // next pass connects again.
    log_.Write(std::string("T TCP: napaka pri pošiljanju odgovora: ") + error.what());
  }
}

void TcpAcquisition::TouchLastActivity() {
  lastActivity_.store(SteadyClock::now().time_since_epoch().count());
}

SteadyClock::time_point TcpAcquisition::LastActivity() const {
  return SteadyClock::time_point(SteadyClock::duration(lastActivity_.load()));
}

// Lets a pass that began at `began` end no sooner than failedPassInterval
// after it: for passes that neither read nor waited for data.
void TcpAcquisition::PacePass(const std::stop_token& stop, SteadyClock::time_point began) const {
  const auto left = began + timings_.failedPassInterval - SteadyClock::now();
  if (left > SteadyClock::duration::zero()) {
    SleepFor(stop, left);
  }
}

void TcpAcquisition::Report(AcquisitionReport report, std::string_view detail) {
  events_.Report(report, detail);
}

void TcpAcquisition::ReadTcpPass(const std::stop_token& stop) {
  events_.PassStarted(AcquisitionThread::Reader);
  const auto began = SteadyClock::now();
  if (!reachability_.IsReachable(host_)) {
    if (link_.Connected()) {
      link_.DropConnection();
      log_.Write("T TCP: prekinjeno");
      Report(AcquisitionReport::Dropped);
    }
    PacePass(stop, began);
    return;
  }
  if (!link_.Connected()) {
    // A failed connect ends this thread; the supervision restarts it.
    link_.Connect(stop);
    return;
  }
  std::string line;
  try {
    link_.SetMaxLineLength(timings_.maxLineLength);
    line = link_.ReadLine(stop);  // the deactivation ends the wait at once
  } catch (const std::exception&) {
    line.clear();  // a read error ends only this pass
  }
  TouchLastActivity();
  if (!TrimView(line).empty()) {
    if (replyOrder_ == ReplyOrder::OnReceipt) {
      Answer();
      log_.Write("T TCP: " + line);
      events_.LineReceived(line);
    } else {
      log_.Write("T TCP: " + line);
      if (events_.KeepLine(line)) {
        Answer();
      }
    }
  }
  TouchLastActivity();
  if (!nit02_.Active() && events_.MaySupervise()) {
    TouchLastActivity();
    nit02_.Activate();
  }
}

void TcpAcquisition::SupervisePass(const std::stop_token& stop) {
  events_.PassStarted(AcquisitionThread::Supervisor);
  const auto now = SteadyClock::now();
  if (now <= LastActivity() + timings_.heartbeatAge) {
    SleepFor(stop, timings_.idleSupervisionWait);
    return;
  }
  if (!reachability_.IsReachable(host_)) {
    log_.Write("TCP ne morem pingat " + host_);
    Report(AcquisitionReport::CannotPing, host_);
    if (nit01_.Active()) {
      nit01_.Deactivate();
    }
    if (link_.Connected()) {
      link_.DropConnection();
    }
    events_.ScaleUnreachable();
    PacePass(stop, now);
    return;
  }
  log_.Write("TCP ping ok, čakam podatke");
  Report(AcquisitionReport::PingOk);
  try {
    if (link_.Connected()) {
      try {
        log_.Write("TCP ni podatkov");
        Report(AcquisitionReport::NoData);
        link_.DropConnection();
      } catch (const std::exception& error) {
        log_.Write(std::string("TCP napaka pri prekinjanju: ") + error.what());
        Report(AcquisitionReport::DropFailed, error.what());
      }
    }
    if (!link_.Connected()) {
      try {
        link_.SetConnectTimeout(timings_.connectTimeout);
        link_.Connect(stop);  // the deactivation ends the wait at once
      } catch (const std::exception& error) {
        if (stop.stop_requested()) {
          return;  // ending: a connect cut short is no failure of the scale
        }
        log_.Write(std::string("TCP povezava napaka: ") + error.what());
        Report(AcquisitionReport::ConnectFailed, error.what());
      }
    }
    if (link_.Connected()) {
      log_.Write("TCP povezava OK");
      Report(AcquisitionReport::ConnectionOk);
      if (!nit01_.Active()) {
        TouchLastActivity();
        nit01_.Activate();
      }
    }
  } catch (const std::exception& error) {
    log_.Write("TCP Ne morem se povezat");
    log_.Write(error.what());
    log_.Write("spim 10s");
    Report(AcquisitionReport::CannotConnect, error.what());
    SleepFor(stop, timings_.supervisionBackoff);
    return;
  }
  // Also after a reconnect: should the reader stay without a connected pass,
  // the next supervision pass comes failedPassInterval later, not at once.
  PacePass(stop, now);
}

void TcpAcquisition::nit02Exception(const std::exception& error) {
  log_.Write("nit02 napaka");
  log_.Write(error.what());
  Report(AcquisitionReport::ThreadFailed, error.what());
}

}  // namespace quorin
