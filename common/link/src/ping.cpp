/*
 * Turns the outcome of one echo request into a log line and, for PingReachability, into a yes or
 * no.
 */
#include "quorin/ping.h"

#include <exception>

namespace quorin {

PingResult PingScale(const std::string& host, std::chrono::milliseconds wait,
                     const SwitchedLog& log) {
  const PingResult result = SendEchoRequest(host, wait);
  if (result == PingResult::NoReply) {
    log.Write(host + " izgleda Offline");
  }
  return result;
}

PingReachability::PingReachability(std::chrono::milliseconds wait, SwitchedLog log,
                                   EchoSender sender)
    : wait_(wait), log_(log), sender_(std::move(sender)) {}

bool PingReachability::IsReachable(const std::string& host) {
  // Stays Failed when the sender throws a std::exception, so the host then counts as unreachable
  // and nothing is logged.
  PingResult result = PingResult::Failed;
  try {
    result = sender_(host, wait_);
  } catch (const std::exception&) {
  }
  switch (result) {
    case PingResult::Reply:
      return true;
    case PingResult::NoReply:
      log_.Write(host + " izgleda Offline");
      return false;
    case PingResult::Failed:
      return false;
    case PingResult::NoPermission:
      // A missing permission says nothing about the host; the flag limits this message to once per
      // object, however often it is asked.
      std::call_once(noPermissionLogged_, [this] {
        log_.Write("Ping ni mogoč (ni dovoljenja za ICMP), tehtnico štejem za dosegljivo");
      });
      return true;
  }
  return false;
}

}  // namespace quorin
