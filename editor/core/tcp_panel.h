// TcpPanel: the editor's live test over TCP, the network group's
// connect button with its status label, the thread labels "Nit01"/"Nit02",
// and the blink of the status picture.
//
// The reading (nit01) and the supervision (nit02 "kontrola") are the
// core's TcpAcquisition, made anew for every connection so that it logs by
// the switch as just loaded; this class is its events object. Every change
// to the window goes through the window-thread hand-over: labels and view
// lines are posted; a received line is shown and its per-message steps
// (HandMessage: decode, sample values, record writer) run on the window
// thread while nit01 waits for them, then nit03 blinks the picture once
// (0, 400 ms, 1, 400 ms) when it is shown.
//
//   off --Connect: check, connect ok--> on (nit01; nit01 starts nit02)
//   on  --scale unreachable-----------> on, lstatus1 "Prekinjeno" (when the
//                                       picture is shown)
//   on  --a line received after that--> on, lstatus1 "Povezan" again
//   on  --Disconnect (button)---------> off ("Povezava prekinjena")
//   any --Close (window closing)------> ended: threads stopped and joined
//
// tcpLinkOn is atomic (the threads ask it before starting nit02); the
// heartbeat lastActivity is the acquisition's atomic. Connect, Disconnect,
// Close and the state queries: window thread. The constructor's
// references must outlive the object.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/editor_view.h"
#include "core/window_thread.h"
#include "quorin/daily_log.h"
#include "quorin/ping.h"
#include "quorin/settings.h"
#include "quorin/tcp_acquisition.h"
#include "quorin/tcp_link.h"
#include "quorin/thread_component.h"

namespace quorin::editor {

struct TcpPanelTimings {
  AcquisitionTimings acquisition;
  // The reads of nit01. Shorter than the connect time-out so that a
  // closing window never waits long for a read in progress; a read that
  // times out is an idle pass like any other.
  std::chrono::milliseconds readTimeout{500};
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds blinkHalf{400};
};

class TcpPanel final : private TcpAcquisitionEvents {
 public:
  struct Hooks {
    // Window thread: DecodeMessage, RefreshSampleValues, AppendRecordToWorkbook.
    std::function<void(const std::string& line)> handMessage;
    // Window thread: whether the status picture is shown (hideSerialSettings).
    std::function<bool()> picturesShown;
  };
  using Timings = TcpPanelTimings;

  // `settings` are read at Connect (ip, port, odgovor, the log switch).
  // The reachability check of the button and of the threads is PingScale
  // with 600 ms, made anew at every Connect with the switch just loaded
  // (without the ICMP permission the scale counts as reachable, logged once
  // per connection); `check` replaces it (tests).
  TcpPanel(WindowThread& window, EditorView& view, TcpLink& link, const Settings& settings,
           LogSink& log, Hooks hooks, Timings timings = {}, ReachabilityCheck* check = nullptr);
  ~TcpPanel() override;

  // btIpPoveziClick after the save and the load: check, connect, start.
  void Connect();
  // btIpPoveziClick while connected or supervising.
  void Disconnect();
  // The button's choice: connected or nit02 active.
  bool ConnectionOn();
  // The window closes: tcpLinkOn off, heartbeat now, both threads and the
  // blink stopped and joined, the connection dropped. Never waits for a
  // thread that waits for the window: the hand-over is closed by the caller
  // first (or a waiting line gives up when this session's stop comes).
  void Close();

  bool TcpLinkOn() const { return tcpLinkOn_.load(); }
  ThreadComponent* Nit01();
  ThreadComponent* Nit02();
  ThreadComponent& Nit03() { return nit03_; }

  // The TCP client's status reports (the link's status handler): "TCP
  // status: " + text logged, the text added to the view; "prekinjeno" too
  // after a disconnect. Any thread.
  void TCPClientStatus(std::string_view status);

 private:
  // TcpAcquisitionEvents (nit01 / nit02)
  void LineReceived(const std::string& line) override;
  void Report(AcquisitionReport report, std::string_view detail) override;
  void PassStarted(AcquisitionThread thread) override;
  void ThreadEnded(AcquisitionThread thread) override;
  void ScaleUnreachable() override;
  bool MaySupervise() override;

  void nit03Run(const std::stop_token& stop);
  SwitchedLog Log() const;

  WindowThread& window_;
  EditorView& view_;
  TcpLink& link_;
  ReachabilityCheck* checkOverride_;
  std::unique_ptr<ReachabilityCheck> ping_;  // this connection's PingScale
  ReachabilityCheck* check_ = nullptr;       // the one in use
  const Settings& settings_;
  LogSink& log_;
  const Hooks hooks_;
  const Timings timings_;
  std::atomic<bool> tcpLinkOn_{false};
  std::atomic<bool> logOn_{false};  // the switch of this connection's load
  // The supervision turned lstatus1 red while the link was on; the next
  // line received turns it green again. Window thread only.
  bool statusLost_ = false;
  std::stop_source session_;  // stops a line waiting for the window
  std::unique_ptr<TcpAcquisition> acquisition_;
  ThreadComponent nit03_{"nit03"};
};

}  // namespace quorin::editor
