/*
 * Turns what a serial port delivers into messages for the rest of the editor. A poll reads the
 * port, the assembly cuts the bytes into messages by scale type, and each message is answered,
 * shown, logged and passed to the hooks. The same data events arm or disarm a silence watchdog,
 * whose ticks arrive separately through the timer method. Applying settings leaves the port
 * closed, so opening is a separate, later call.
 */
#include "core/serial_reader.h"

#include "quorin/serial_settings.h"
#include "quorin/switched_log.h"
#include "quorin/text_util.h"

namespace quorin::editor {

std::string SerialStatusText(SerialStatus status, std::string_view device) {
  switch (status) {
    case SerialStatus::Closed:
      return "Port " + std::string(device) + " closed";
    case SerialStatus::Connected:
      return "Port " + std::string(device) + " connected";
    case SerialStatus::Wait:
      return "Wait : " + std::string(device);
  }
  return {};
}

EditorSerialReader::EditorSerialReader(const Settings& settings, EditorView& view,
                                       SerialReaderHooks& hooks, LogSink& log, const Clock& clock)
    : settings_(settings), view_(view), hooks_(hooks), log_(log), clock_(clock) {
  // The handler keeps this object's address, so a reader must stay where it was built.
  port_.SetStatusHandler([this](SerialStatus status, std::string_view device) {
    view_.SetLabel(EditorLabel::SerialStatus, SerialStatusText(status, device));
  });
}

void EditorSerialReader::Log(const std::string& text) {
  SwitchedLog(log_, settings_.logOn).Write(text);
}

bool EditorSerialReader::ApplySerialSettings(const std::string& portBoxText) {
  // Trimming serves this test only: a box holding just blanks counts as empty. The refusal comes
  // before Close, so a port already open stays open.
  if (TrimView(portBoxText).empty()) {
    view_.ShowMessage("", "Ni izbranega porta.", MessageIcon::None);
    hooks_.FocusPortBox();
    return false;
  }
  Close();
  port_.SetDevice(portBoxText);
  Log("RS232 izbran: " + port_.Parameters().device);
  // The service's mapping and log lines; a text that matches no row keeps
  // the parameter's current value.
  quorin::ApplySerialSettings(port_, settings_, SwitchedLog(log_, settings_.logOn));
  return true;
}

void EditorSerialReader::Open() {
  port_.Open();
}

void EditorSerialReader::Close() {
  port_.Close();
}

bool EditorSerialReader::Poll() {
  // For a scale type that is not read, the bytes are left in the port instead of being read and
  // thrown away.
  if (!port_.IsOpen() || ScaleKindOf(settings_.scaleType) == ScaleKind::Unread) {
    return false;
  }
  SerialRead read = port_.Read();
  // Bytes that arrive in the same read as a device loss are processed first, and the result is
  // still true although the port ends up closed.
  const bool came = !read.text.empty();
  if (came) {
    serialRxData(read.text);
  }
  if (read.deviceLost) {
    // The device has gone (adapter pulled, the line hung up): nothing more
    // will come until the operator opens the port again.
    Log("Serial.ReadData napaka");
    Log(read.lossText);
    view_.AddViewLine("RS232: " + read.lossText);
    // Closing makes the next Poll stop at its first test, so one loss is reported once.
    Close();
  }
  return came;
}

void EditorSerialReader::serialRxData(std::string_view bytes) {
  hooks_.DataArrived();
  const ScaleKind kind = ScaleKindOf(settings_.scaleType);
  if (kind == ScaleKind::Unread) {
    return;
  }
  // THB takes the first branch, so its events never reach the watchdog's own DataEvent.
  if (kind == ScaleKind::Thb) {
    hooks_.DisableWatchdog();
  } else if (watchdog_.DataEvent()) {
    hooks_.EnableWatchdog();
  }
  const AssemblyStep step = assembly_.Add(kind, bytes);
  if (step.droppedBytes > 0) {
    Log("RS232: sporočilo brez konca, zavrženih " + std::to_string(step.droppedBytes) +
        " najstarejših bajtov");
  }
  if (step.blank) {
    Log("RS232: prazna");
  }
  for (const AssembledMessage& message : step.messages) {
    HandOn(message);
  }
}

void EditorSerialReader::HandOn(const AssembledMessage& message) {
  // The reply goes out before the message is shown and handled, so the scale does not wait for
  // that work. With an empty reply setting nothing is written.
  if (message.reply && !settings_.reply.empty()) {
    port_.Write(settings_.reply);  // a reply that cannot be sent is lost
  }
  if (message.viewLine) {
    view_.AddViewLine(*message.viewLine);
  }
  Log("RS232: " + message.text);
  hooks_.HandMessage(message.text);
}

void EditorSerialReader::Timer1Timer() {
  if (!watchdog_.Tick()) {
    return;
  }
  const LocalDateTime now = clock_.Now();
  // Only the view line carries the time; the log gets the bare warning text.
  view_.AddViewLine(FormatDateTime(now, "dd.mm.yyyy hh:nn:ss") + std::string(kSilenceWarning));
  Log(std::string(kSilenceWarning));
}

}  // namespace quorin::editor
