/*
 * Runs one TCP connection at a time and turns the events of its worker threads into window
 * changes. Connect checks the scale, opens the link and builds a new acquisition, which then calls
 * back into this object from its threads. Status changes are posted and do not hold the worker up,
 * while a received line blocks it until the window has handled the line. The session's stop source
 * releases such a blocked line, so it has to be signalled before the threads are joined.
 */
#include "core/tcp_panel.h"

#include "quorin/text_util.h"

namespace quorin::editor {

TcpPanel::TcpPanel(WindowThread& window, EditorView& view, TcpLink& link, const Settings& settings,
                   LogSink& log, Hooks hooks, Timings timings, ReachabilityCheck* check)
    : window_(window),
      view_(view),
      link_(link),
      checkOverride_(check),
      settings_(settings),
      log_(log),
      hooks_(std::move(hooks)),
      timings_(timings) {
  nit03_.SetOnRun([this](std::stop_token stop) { nit03Run(stop); });
}

TcpPanel::~TcpPanel() {
  Close();
}

// Uses the atomic copy of the switch because worker threads log too; the settings object itself is
// read in Connect.
SwitchedLog TcpPanel::Log() const {
  return SwitchedLog(log_, logOn_.load());
}

ThreadComponent* TcpPanel::Nit01() {
  return acquisition_ ? &acquisition_->Nit01() : nullptr;
}
ThreadComponent* TcpPanel::Nit02() {
  return acquisition_ ? &acquisition_->Nit02() : nullptr;
}

bool TcpPanel::ConnectionOn() {
  // An active nit02 counts as on even when the link is down, so during a reconnection attempt the
  // button still means disconnect.
  return link_.Connected() || (acquisition_ && acquisition_->Nit02().Active());
}

void TcpPanel::Connect() {
  // What an earlier connection left running ends first; a line of it that
  // waits for the window gives up, so this wait is short.
  session_.request_stop();
  acquisition_.reset();
  // A stop source cannot be rearmed once stopped, and with the old one every new line would give
  // up at once. It is replaced after the acquisition is gone, when no reader thread can be taking
  // a token from it.
  session_ = std::stop_source();
  logOn_ = settings_.logOn;
  if (checkOverride_ != nullptr) {
    check_ = checkOverride_;
  } else {
    // This assignment destroys the previous check, so the acquisition that was given it must
    // already be gone.
    ping_ = std::make_unique<PingReachability>(kEditorPingWait, Log());
    check_ = ping_.get();
  }

  link_.SetHost(settings_.ip);
  // Only the low 16 bits are kept: 8080 stays 8080, while 70000 would become 4464.
  link_.SetPort(static_cast<std::uint16_t>(settings_.port & 0xFFFF));
  link_.SetReadTimeout(timings_.readTimeout);
  link_.SetMaxLineLength(timings_.acquisition.maxLineLength);
  if (!check_->IsReachable(settings_.ip)) {
    return;  // the labels stay as they are
  }
  link_.SetConnectTimeout(timings_.connectTimeout);
  try {
    link_.Connect();
  } catch (const std::exception& error) {
    const std::string line = std::string("TCP povezava napaka: ") + error.what();
    Log().Write(line);
    view_.AddViewLine(line);
  }
  // Decides for both outcomes of the attempt, whether it threw or returned without a connection.
  // No acquisition exists at this point, so Nit01 and Nit02 return null.
  if (!link_.Connected()) {
    return;
  }
  // The events base is private, so the conversion has to be made here, inside the class;
  // std::make_unique could not do it.
  TcpAcquisitionEvents& events = *this;
  acquisition_ =
      std::make_unique<TcpAcquisition>(link_, *check_, events, Log(), timings_.acquisition);
  acquisition_->Configure(settings_.ip, settings_.reply);
  view_.SetLabel(EditorLabel::TcpStatus, "Povezan");
  view_.SetLabelColour(EditorLabel::TcpStatus, kGreen);
  statusLost_ = false;
  view_.SetButtonText(EditorButton::TcpConnect, "Prekini");
  // The flag and the heartbeat are set before nit01 starts, because the threads consult the flag
  // through MaySupervise as soon as they run.
  tcpLinkOn_ = true;
  acquisition_->TouchLastActivity();
  acquisition_->Nit01().Activate();
  if (hooks_.picturesShown()) {
    view_.ShowStatusPicture(1);
  }
}

void TcpPanel::Disconnect() {
  // Cleared first, so a ScaleUnreachable task still in the queue finds the link off and changes
  // nothing.
  tcpLinkOn_ = false;
  statusLost_ = false;
  view_.SetLabel(EditorLabel::TcpStatus, "Prekinjeno");
  view_.SetLabelColour(EditorLabel::TcpStatus, kRed);
  view_.SetButtonText(EditorButton::TcpConnect, "Poveži");
  if (acquisition_) {
    acquisition_->TouchLastActivity();
    // The threads are only switched off; the acquisition object remains until the next Connect
    // discards it.
    acquisition_->Nit01().Deactivate();
    acquisition_->Nit02().Deactivate();
  }
  link_.DropConnection();
  view_.ShowMessage("", "Povezava prekinjena", MessageIcon::None);
  if (hooks_.picturesShown()) {
    view_.ShowStatusPicture(2);
  }
}

void TcpPanel::Close() {
  tcpLinkOn_ = false;
  // Must precede the joins below. nit01 may be waiting for the window thread, which is busy in
  // this call and cannot run its task, so without the stop both would wait for each other.
  session_.request_stop();
  nit03_.Close();
  if (acquisition_) {
    acquisition_->TouchLastActivity();
    acquisition_->Nit01().Deactivate();
    acquisition_->Nit02().Deactivate();
    acquisition_->Close();
  }
  link_.DropConnection();
}

void TcpPanel::TCPClientStatus(std::string_view status) {
  Log().Write("TCP status: " + std::string(status));
  // The posted task runs after this call has returned, when the view's characters may be gone, so
  // it carries its own copy.
  const std::string text(status);
  const bool disconnected = status == "Disconnected.";
  window_.Post([this, text, disconnected] {
    view_.AddViewLine(text);
    if (disconnected) {
      view_.AddViewLine("prekinjeno");
    }
  });
}

void TcpPanel::LineReceived(const std::string& line) {
  // Capturing the line by reference works because nit01 stays in this call until the task has
  // finished or been abandoned, and an abandoned task never runs.
  const bool handed = window_.RunAndWait(
      [this, &line] {
        if (statusLost_ && tcpLinkOn_.load()) {
          // The supervision found the scale again and data flows.
          statusLost_ = false;
          view_.SetLabel(EditorLabel::TcpStatus, "Povezan");
          view_.SetLabelColour(EditorLabel::TcpStatus, kGreen);
        }
        // The view shows the trimmed line, but the handler gets it exactly as received.
        view_.AddViewLine(Trim(line));
        hooks_.handMessage(line);
      },
      session_.get_token());
  // No blink follows a line that gave up. An exception from the handler is rethrown on nit01 by
  // RunAndWait and skips the blink as well.
  if (handed) {
    nit03_.Activate();
  }
}

void TcpPanel::Report(AcquisitionReport report, std::string_view detail) {
  std::vector<std::string> lines;
  const std::string d(detail);
  switch (report) {
    case AcquisitionReport::CannotPing:
      lines = {"TCP ne morem pingat " + d};
      break;
    case AcquisitionReport::PingOk:
      lines = {"TCP ping ok, čakam podatke"};
      break;
    case AcquisitionReport::NoData:
      lines = {"TCP ni podatkov"};
      break;
    case AcquisitionReport::DropFailed:
      lines = {"TCP napaka pri prekinjanju: " + d};
      break;
    case AcquisitionReport::ConnectFailed:
      lines = {"TCP povezava napaka: " + d};
      break;
    case AcquisitionReport::ConnectionOk:
      lines = {"TCP povezava OK"};
      break;
    case AcquisitionReport::CannotConnect:
      lines = {"TCP Ne morem se povezat: " + d, "spim 10s"};
      break;
    case AcquisitionReport::Dropped:
    case AcquisitionReport::ThreadFailed:
      break;  // the log has them; the view shows the supervision's reports
  }
  // All lines of one report travel in a single task, so the two of CannotConnect stay next to each
  // other in the view.
  if (!lines.empty()) {
    window_.Post([this, lines] {
      for (const std::string& text : lines) {
        view_.AddViewLine(text);
      }
    });
  }
}

void TcpPanel::PassStarted(AcquisitionThread thread) {
  const bool reader = thread == AcquisitionThread::Reader;
  window_.Post([this, reader] {
    view_.SetLabel(reader ? EditorLabel::Nit01 : EditorLabel::Nit02,
                   reader ? "Nit01 RUN" : "Nit02 RUN");
  });
}

void TcpPanel::ThreadEnded(AcquisitionThread thread) {
  const bool reader = thread == AcquisitionThread::Reader;
  window_.Post([this, reader] {
    view_.SetLabel(reader ? EditorLabel::Nit01 : EditorLabel::Nit02,
                   reader ? "Nit01 STOP" : "Nit02 STOP");
  });
}

void TcpPanel::ScaleUnreachable() {
  window_.Post([this] {
    // Tested when the task runs, not when it is posted, so a Disconnect in between wins.
    // statusLost_ is set together with the red label, which lets LineReceived restore only what
    // was changed here.
    if (hooks_.picturesShown() && tcpLinkOn_.load()) {
      view_.ShowStatusPicture(2);
      view_.SetLabel(EditorLabel::TcpStatus, "Prekinjeno");
      view_.SetLabelColour(EditorLabel::TcpStatus, kRed);
      statusLost_ = true;
    }
  });
}

bool TcpPanel::MaySupervise() {
  return tcpLinkOn_.load();
}

void TcpPanel::nit03Run(const std::stop_token& stop) {
  // One blink per activation: picture 0, then 1 (only while it is shown).
  window_.Post([this] {
    if (hooks_.picturesShown()) {
      view_.ShowStatusPicture(0);
    }
  });
  if (SleepFor(stop, timings_.blinkHalf)) {
    window_.Post([this] {
      if (hooks_.picturesShown()) {
        view_.ShowStatusPicture(1);
      }
    });
    // Holds picture 1 for its own half before the run ends; with the default timings a full blink
    // lasts 400 + 400 = 800 ms.
    SleepFor(stop, timings_.blinkHalf);
  }
  // The body switches its own component off, so another blink needs the Activate of a later line.
  nit03_.Deactivate();
}

}  // namespace quorin::editor
