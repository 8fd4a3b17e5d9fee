// SerialPanel: the serial group's open/close button btPoveziCom, its status
// label lstatus, the window caption and the status picture, over what the
// window provides (SerialPanelHost: the settings round trip, the serial
// reader's port, the preview grid, the boxes' texts).
//
//   closed --Click: save, load, apply, open ok--> open ("Povezan", "Zapri")
//   closed --Click: open fails--> closed ("RS232 Napaka" box, log line)
//   open   --Click--> closed (port closed, Timer1 off, "Prekinjeno", "Odpri")
//
// Window thread only; the references must outlive the panel.
#pragma once

#include <string>

#include "core/editor_view.h"
#include "quorin/daily_log.h"
#include "quorin/settings.h"

namespace quorin::editor {

class SerialPanelHost {
 public:
  virtual ~SerialPanelHost() = default;
  // SaveEditorSettings, then LoadEditorSettings; false when the save
  // failed (the operator has seen why; nothing is connected then).
  virtual bool SaveAndLoadSettings() = 0;
  // ApplySerialSettings of the serial reader; false when it refused an
  // empty port box (the operator has seen "Ni izbranega porta.").
  virtual bool ApplySerialSettings() = 0;
  // Opens the port as applied; throws on failure. Closes it.
  virtual void OpenSerialPort() = 0;
  virtual void CloseSerialPort() = 0;
  // Timer1 off.
  virtual void DisableWatchdog() = 0;
  virtual void PreparePreviewGrid() = 0;
  virtual std::string PortBoxText() const = 0;
  virtual std::string ScaleTypeBoxText() const = 0;
  // hideSerialSettings: the status picture is shown.
  virtual bool PicturesShown() const = 0;
};

class SerialPanel {
 public:
  SerialPanel(EditorView& view, SerialPanelHost& host, const Settings& settings, LogSink& log);

  // btPoveziComClick.
  void Click();
  // serialConnected.
  bool Connected() const { return connected_; }

 private:
  void Open();
  void Close();

  EditorView& view_;
  SerialPanelHost& host_;
  const Settings& settings_;
  LogSink& log_;
  bool connected_ = false;
};

}  // namespace quorin::editor
