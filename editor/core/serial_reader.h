// EditorSerialReader: the editor's serial link during the live test. It owns
// the window's serial port object (the core's SerialPort, as the service
// uses it: same mapping, refusals, loss detection and texts), applies the
// serial boxes to it, opens and closes it with the port's status reports in
// lstatus, and turns data events into messages (serialRxData) and
// watchdog ticks into warnings (Timer1Timer).
//
// A data event is a read of the port that returned bytes; the window's poll
// reads only while the port is open and the scale type is one the editor
// reads (empty, Kern, THB). Each complete message of the event, in the
// order received, is answered (empty and Kern scale types), shown, logged
// and handed to HandMessage, which decodes it, refreshes the sample values
// and writes the record.
//
// Everything here runs on the window thread; the port is not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/editor_view.h"
#include "core/serial_assembly.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/serial_link.h"
#include "quorin/settings.h"

namespace quorin::editor {

// What serialRxData and the watchdog reach outside the view.
class SerialReaderHooks {
 public:
  virtual ~SerialReaderHooks() = default;
  // The per-message steps: DecodeMessage, RefreshSampleValues and
  // AppendRecordToWorkbook with the output file box's name.
  virtual void HandMessage(const std::string& message) = 0;
  // Timer1: enable (a running timer keeps its phase), disable.
  virtual void EnableWatchdog() = 0;
  virtual void DisableWatchdog() = 0;
  // Bytes arrived (the blink of the status picture).
  virtual void DataArrived() {}
  // ApplySerialSettings refused an empty port box: the focus goes there.
  virtual void FocusPortBox() {}
};

// The port's status reports as lstatus shows them: "Port " + device +
// " closed", "Port " + device + " connected", "Wait : " + device.
std::string SerialStatusText(SerialStatus status, std::string_view device);

class EditorSerialReader {
 public:
  // The settings are read at every call (scale type, odgovor, the log
  // switch). Every reference must outlive the reader.
  EditorSerialReader(const Settings& settings, EditorView& view, SerialReaderHooks& hooks,
                     LogSink& log, const Clock& clock);

  // ApplySerialSettings: refuses an empty port box ("Ni izbranega porta.",
  // false); otherwise closes the port and sets the device (the box's text as
  // it stands) and the five parameters from the settings' serial texts, with
  // the service's log lines. Does not open.
  bool ApplySerialSettings(const std::string& portBoxText);

  // Opens the port with the parameters set; throws SerialPortError (the port
  // stays closed). The port's own status reports reach lstatus: connected,
  // closed, and a reply that waits for a device holding its input off.
  void Open();
  void Close();
  bool IsOpen() const { return port_.IsOpen(); }
  SerialPort& Port() { return port_; }

  // One poll of the port: reads when open and the scale type is read, and
  // runs serialRxData when bytes came. Returns whether bytes came.
  bool Poll();
  // serialRxData for the bytes of one data event.
  void serialRxData(std::string_view bytes);
  // Timer1Timer: one watchdog tick.
  void Timer1Timer();
  const SerialAssembly& Assembly() const { return assembly_; }

 private:
  void Log(const std::string& text);
  void HandOn(const AssembledMessage& message);

  const Settings& settings_;
  EditorView& view_;
  SerialReaderHooks& hooks_;
  LogSink& log_;
  const Clock& clock_;
  SerialPort port_;
  SerialAssembly assembly_;
  SerialWatchdog watchdog_;
};

}  // namespace quorin::editor
