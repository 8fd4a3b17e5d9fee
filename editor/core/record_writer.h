// EditorRecordWriter: the live test's AppendRecordToWorkbook. For every
// message the live test hands over (decoded or not) it adds one row to the
// preview grid and appends one row to the output workbook through the core's
// workbook store (AppendRow: the same inter-program lock as the service,
// written beside the file and renamed over it, three attempts 100 ms apart).
//
// The editor's cell rules, by exact kind: "Datum", "Ura", "Datum in ura" the
// moment of writing (date, time, date-time cells); "P01Tekst".."P10Tekst" the
// slot's text; "P01Stevilo".."P10Stevilo" ConvertNumber of the slot's text as
// a number; "Poljubno" the slot's custom text; anything else nothing. The
// grid shows the same values as text.
//
// A file that exists but cannot be read adds neither a grid row nor a
// workbook row. A save that fails three times keeps its grid row and turns
// the output file box red for the rest of the run (EditorView::
// MarkOutputFileFailed), with "Napaka: " and the message logged when the log
// switch is on. An empty file name is such a failure at once (kNoOutputFile,
// no attempt). Opening, creating and saving write no log line.
//
// The operator is told why: the reason of a failure goes to the message view
// and (for a save) becomes the output file box's tooltip, once per change of
// reason, not for every record; a record that is stored again lets the next
// failure be told even when its reason is the same.
//
// Owned by the window; window thread only (it blocks for the file work).
#pragma once

#include <string>
#include <string_view>

#include "core/editor_view.h"
#include "core/preview_table.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/settings.h"
#include "quorin/slot_values.h"
#include "quorin/workbook_store.h"

namespace quorin::editor {

class EditorRecordWriter {
 public:
  // Reads the kinds, names, custom texts and the log switch of `settings` at
  // every call. Every reference must outlive the writer.
  EditorRecordWriter(FileSystem& files, const Settings& settings, const SlotValues& slots,
                     PreviewTable& grid, EditorView& view, LogSink& log, const Clock& clock,
                     AppendOptions options = {});

  AppendResult AppendRecordToWorkbook(const std::string& file);

  static constexpr std::string_view kNoOutputFile = "Izhodna datoteka ni izbrana.";

  // The output file box has been turned red by a failed save.
  bool FileBoxRed() const { return fileBoxRed_; }

 private:
  void Log(const std::string& text);
  void SaveFailed(const std::string& message, const std::string& reason);
  // Adds `reason` to the view unless it is the one told last; true if added.
  bool TellReason(const std::string& reason);

  FileSystem& files_;
  const Settings& settings_;
  const SlotValues& slots_;
  PreviewTable& grid_;
  EditorView& view_;
  LogSink& log_;
  const Clock& clock_;
  AppendOptions options_;
  bool fileBoxRed_ = false;
  std::string reason_;  // the failure told last; empty after a stored record
};

}  // namespace quorin::editor
