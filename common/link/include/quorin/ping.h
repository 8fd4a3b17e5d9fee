// The reachability check of a networked scale: one ICMP echo request.
//
// SendEchoRequest sends one echo request carrying 1024 data bytes and waits
// for the matching reply. On Linux it uses a datagram ICMP socket where the
// kernel allows it (net.ipv4.ping_group_range) and a raw socket otherwise; on
// Windows IcmpSendEcho. Every call uses its own socket, so checks from
// different threads never interfere. Never throws.
//
// PingScale adds the log line of a failed check; ReachabilityCheck is what
// the acquisition threads ask, so their logic can be tried with any answer.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "quorin/switched_log.h"

namespace quorin {

enum class PingResult {
  Reply,         // an echo reply arrived in time
  NoReply,       // time-out, or another reply kind (destination unreachable, ...)
  Failed,        // the check could not be made: unresolvable name, socket error
  NoPermission,  // neither a datagram nor a raw ICMP socket may be opened
};

inline constexpr std::size_t kPingDataSize = 1024;
inline constexpr std::chrono::milliseconds kServicePingWait{200};
inline constexpr std::chrono::milliseconds kEditorPingWait{600};

// One echo request to `host` (a name or an IPv4/IPv6 address), reply awaited
// for `wait`.
PingResult SendEchoRequest(const std::string& host, std::chrono::milliseconds wait);

// SendEchoRequest, and the line host + " izgleda Offline" (log switch on)
// when no echo reply came. Failures of the check
// itself are never logged. Reply is the only result that means reachable.
PingResult PingScale(const std::string& host, std::chrono::milliseconds wait,
                     const SwitchedLog& log);

// What the reading and supervision threads ask before their work.
class ReachabilityCheck {
 public:
  virtual ~ReachabilityCheck() = default;
  virtual bool IsReachable(const std::string& host) = 0;
};

// PingScale as a ReachabilityCheck. Without permission for ICMP the check
// cannot answer; the scale is then treated as reachable (otherwise the link
// could never connect) and the reason is logged once. Safe to call from
// several threads.
class PingReachability final : public ReachabilityCheck {
 public:
  using EchoSender = std::function<PingResult(const std::string&, std::chrono::milliseconds)>;

  // `sender` replaces the real echo (tests).
  PingReachability(std::chrono::milliseconds wait, SwitchedLog log,
                   EchoSender sender = SendEchoRequest);

  bool IsReachable(const std::string& host) override;

 private:
  std::chrono::milliseconds wait_;
  SwitchedLog log_;
  EchoSender sender_;
  std::once_flag noPermissionLogged_;
};

}  // namespace quorin
