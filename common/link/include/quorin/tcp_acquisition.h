// TcpAcquisition: the reading and supervision of a scale reached over TCP,
// the same state machine for the service and for the editor's live test.
//
// Two thread components do the work:
//   nit01 (reader)      pass after pass ReadTcpPass: reachability check,
//                       connect when needed, read one line, answer it and
//                       hand it on (or, with ReplyOrder::AfterKeeping, hand
//                       it on and answer it once it is kept), refresh the
//                       heartbeat lastActivity; (re)starts
//                       nit02 after a connected pass when the owner allows.
//   nit02 ("kontrola")  pass after pass SupervisePass: idle while the
//                       heartbeat is younger than heartbeatAge; otherwise
//                       checks the scale, drops and makes the connection
//                       again and restarts nit01, or stops nit01 while the
//                       scale does not answer.
//
//   reader:     unreachable --(drop, "T TCP: prekinjeno")--> paced, next pass
//               reachable, not connected --connect--> next pass (a failed
//                                         connect ends nit01)
//               reachable, connected --read--> line? answer, LineReceived
//                                         (AfterKeeping: KeepLine, answer)
//   supervisor: heartbeat fresh --> idle wait
//               stale, unreachable --> stop nit01, drop, ScaleUnreachable
//               stale, reachable --> drop, connect, restart nit01; an error
//                                    escaping that: back-off sleep
//               any other error of a pass: logged, the next pass paced
//
// Only these waits pace the passes: the echo wait, the link's read and
// connect time-outs, the idle supervision wait, failedPassInterval for a
// pass that did not read (a failed check, or a supervision pass that
// acted) and the back-off. Every wait ends at once when the thread is
// deactivated, the connects and the reader's read too (the link's stop
// token).
//
// The owner keeps the TcpLink (host, port, status handler), the
// reachability check and the events object; all must outlive this object,
// whose destructor ends both threads. The log lines are the same in both
// programs and go to the SwitchedLog; the events let each program add its
// own observers. Configure only while both threads are inactive; the other
// members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>

#include "quorin/ping.h"
#include "quorin/switched_log.h"
#include "quorin/tcp_link.h"
#include "quorin/thread_component.h"

namespace quorin {

// The waits of the passes; tests shorten them.
struct AcquisitionTimings {
  std::chrono::milliseconds heartbeatAge{10000};        // supervision acts when older
  std::chrono::milliseconds idleSupervisionWait{100};   // a pass with a fresh heartbeat
  std::chrono::milliseconds failedPassInterval{1000};   // least length of a pass that did not read
  std::chrono::milliseconds connectTimeout{3000};       // set before the supervision's connect
  std::chrono::milliseconds supervisionBackoff{10000};  // "spim 10s"
  std::size_t maxLineLength = TcpLink::kDefaultMaxLineLength;
};

// When a line is answered.
enum class ReplyOrder {
  OnReceipt,     // as it is read, before it is handed on (LineReceived)
  AfterKeeping,  // after KeepLine has kept it (a weighing answered is safe)
};

enum class AcquisitionThread {
  Reader,      // nit01
  Supervisor,  // nit02
};

// What a pass did, each with the log line(s) written for it.
enum class AcquisitionReport {
  Dropped,        // reader: the scale stopped answering; "T TCP: prekinjeno"
  CannotPing,     // "TCP ne morem pingat " + host (detail: the host)
  PingOk,         // "TCP ping ok, čakam podatke"
  NoData,         // "TCP ni podatkov": the silent connection is dropped
  DropFailed,     // "TCP napaka pri prekinjanju: " + detail
  ConnectFailed,  // "TCP povezava napaka: " + detail
  ConnectionOk,   // "TCP povezava OK"
  CannotConnect,  // "TCP Ne morem se povezat", detail, "spim 10s"
  ThreadFailed,   // an error ended a pass of nit02 (the thread goes on): "nit02 napaka", detail
};

class TcpAcquisitionEvents {
 public:
  virtual ~TcpAcquisitionEvents() = default;
  // nit01: a line not blank once trimmed, as read (without its line end),
  // after the reply went out (or its failure was logged: "T TCP: napaka pri
  // pošiljanju odgovora: " + the error) and "T TCP: " was logged. It may block (the
  // next pass waits for it); an error escaping it ends nit01.
  virtual void LineReceived(const std::string& line) = 0;
  // nit01, with ReplyOrder::AfterKeeping, in place of LineReceived: the line
  // as above, "T TCP: " logged, before any reply. The reply goes out only
  // when it returns true (the line's weighing is kept, or the line holds
  // none); false leaves the scale unanswered, free to send it again. An
  // error escaping it ends nit01, unanswered.
  virtual bool KeepLine(const std::string& line) {
    LineReceived(line);
    return true;
  }
  // Each report, right after its log line(s). An error escaping a report
  // outside the guarded connection steps ends the pass's thread.
  virtual void Report(AcquisitionReport /*report*/, std::string_view /*detail*/) {}
  // At the beginning of every pass.
  virtual void PassStarted(AcquisitionThread /*thread*/) {}
  // A thread will run no further pass (stopped or ended by an error).
  virtual void ThreadEnded(AcquisitionThread /*thread*/) {}
  // nit02 found the scale unreachable (after stopping nit01 and dropping).
  virtual void ScaleUnreachable() {}
  // Asked by nit01 before it starts nit02 (the editor: only while the
  // operator's connection is on).
  virtual bool MaySupervise() { return true; }
};

class TcpAcquisition {
 public:
  TcpAcquisition(TcpLink& link, ReachabilityCheck& reachability, TcpAcquisitionEvents& events,
                 SwitchedLog log, AcquisitionTimings timings = {});
  TcpAcquisition(const TcpAcquisition&) = delete;
  TcpAcquisition& operator=(const TcpAcquisition&) = delete;
  ~TcpAcquisition();

  // The scale's address (checked and logged; the link's host is the
  // owner's), the reply sent after every message (empty: none) and when.
  void Configure(std::string host, std::string reply, ReplyOrder order = ReplyOrder::OnReceipt);

  // One pass of each thread, called in a loop: ReadTcpPass on nit01,
  // SupervisePass on nit02.
  void ReadTcpPass(const std::stop_token& stop);
  void SupervisePass(const std::stop_token& stop);
  // Logs an error that ended a pass of nit02 (the thread goes on).
  void nit02Exception(const std::exception& error);

  ThreadComponent& Nit01() { return nit01_; }
  ThreadComponent& Nit02() { return nit02_; }

  // The heartbeat: when nit01 last made a connected pass.
  std::chrono::steady_clock::time_point LastActivity() const;
  void TouchLastActivity();

  // Ends both threads and waits for them (also done by the destructor).
  void Close();

 private:
  void PacePass(const std::stop_token& stop, std::chrono::steady_clock::time_point began) const;
  // Sends the reply (when there is one); a failure is logged.
  void Answer();
  void Report(AcquisitionReport report, std::string_view detail = {});

  TcpLink& link_;
  ReachabilityCheck& reachability_;
  TcpAcquisitionEvents& events_;
  const SwitchedLog log_;
  const AcquisitionTimings timings_;
  std::string host_;
  std::string reply_;
  ReplyOrder replyOrder_ = ReplyOrder::OnReceipt;
  std::atomic<std::chrono::steady_clock::rep> lastActivity_{0};
  // Declared last: they end before what their passes use is destroyed.
  ThreadComponent nit01_{"nit01"};     // nit01: the reading thread, runs ReadTcpPass
  ThreadComponent nit02_{"kontrola"};  // nit02: the supervision thread, runs SupervisePass
};

}  // namespace quorin
