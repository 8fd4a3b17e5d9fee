#include "core/serial_panel.h"

#include <exception>

#include "quorin/switched_log.h"

namespace quorin::editor {

SerialPanel::SerialPanel(EditorView& view, SerialPanelHost& host, const Settings& settings,
                         LogSink& log)
    : view_(view), host_(host), settings_(settings), log_(log) {}

void SerialPanel::Click() {
  if (connected_) {
    Close();
  } else {
    Open();
  }
}

void SerialPanel::Open() {
  if (!host_.SaveAndLoadSettings()) {
    return;
  }
  // A refused (empty) port box leaves the device as it was, and the
  // opening below is still tried with it.
  host_.ApplySerialSettings();
  const std::string port = host_.PortBoxText();
  try {
    host_.OpenSerialPort();
  } catch (const std::exception& error) {
    // The system's reason tells a missing port from a busy one or one
    // without permission.
    const std::string reason = error.what();
    view_.ShowMessage("RS232 Napaka",
                      "Napaka pri odpiranju serijske povezave. (" + port + ")\n" + reason,
                      MessageIcon::Error);
    SwitchedLog(log_, settings_.logOn)
        .Write("Napaka Avtomatsko odpri com: " + port + " - " + reason);
    return;
  }
  view_.SetLabel(EditorLabel::SerialStatus, "Povezan");
  view_.SetLabelColour(EditorLabel::SerialStatus, kGreen);
  connected_ = true;
  view_.SetButtonText(EditorButton::SerialConnect, "Zapri");
  if (host_.PicturesShown()) {
    view_.ShowStatusPicture(1);
  }
  view_.SetCaption("Povezan " + host_.ScaleTypeBoxText() + " (" + port + ")");
  host_.PreparePreviewGrid();
}

void SerialPanel::Close() {
  host_.CloseSerialPort();
  // With the port closed on purpose, a running timer would keep warning about silence.
  host_.DisableWatchdog();
  view_.SetLabel(EditorLabel::SerialStatus, "Prekinjeno");
  view_.SetCaption("Prekinjeno " + host_.ScaleTypeBoxText() + " (" + host_.PortBoxText() + ")");
  view_.SetLabelColour(EditorLabel::SerialStatus, kRed);
  connected_ = false;
  view_.SetButtonText(EditorButton::SerialConnect, "Odpri");
  if (host_.PicturesShown()) {
    view_.ShowStatusPicture(0);
  }
}

}  // namespace quorin::editor
