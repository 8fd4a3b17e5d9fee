#include "quorin/ping.h"

#include <exception>

namespace quorin {

namespace {

// A check never raises: an error of the log writer is swallowed like any
// other error of the check.
void LogOffline(LogSink* log, const std::string& host) {
  if (log == nullptr) {
    return;
  }
  try {
    log->WriteLog(host + " izgleda Offline");
  } catch (const std::exception&) {
  }
}

}  // namespace

PingResult PingScale(const std::string& host, std::chrono::milliseconds wait, LogSink* log) {
  const PingResult result = SendEchoRequest(host, wait);
  if (result == PingResult::NoReply) {
    LogOffline(log, host);
  }
  return result;
}

PingReachability::PingReachability(std::chrono::milliseconds wait, LogSink* log, EchoSender sender)
    : wait_(wait), log_(log), sender_(std::move(sender)) {}

bool PingReachability::IsReachable(const std::string& host) {
  PingResult result = PingResult::Failed;
  try {
    result = sender_(host, wait_);
  } catch (const std::exception&) {
  }
  switch (result) {
    case PingResult::Reply:
      return true;
    case PingResult::NoReply:
      LogOffline(log_, host);
      return false;
    case PingResult::Failed:
      return false;
    case PingResult::NoPermission:
      std::call_once(noPermissionLogged_, [this] {
        if (log_ != nullptr) {
          try {
            log_->WriteLog("Ping ni mogoč (ni dovoljenja za ICMP), tehtnico štejem za dosegljivo");
          } catch (const std::exception&) {
          }
        }
      });
      return true;
  }
  return false;
}

}  // namespace quorin
