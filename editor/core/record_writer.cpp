/*
 * Turns the current settings and value slots into one record, stored as a workbook row and shown
 * as a grid row. The loop over the field slots fills cells for the workbook and texts for the grid
 * side by side; the outcome of AppendRow then decides whether the grid row is added and what the
 * operator is told. Read and save failures share reason_, through which TellReason holds back a
 * repeat of the message told last.
 */
#include "core/record_writer.h"

#include <optional>
#include <vector>

#include "quorin/output_record.h"
#include "quorin/switched_log.h"
#include "quorin/text_util.h"

namespace quorin::editor {
namespace {

// The value slot n of kinds "P01<suffix>".."P10<suffix>", or 0.
int SlotKind(const std::string& kind, std::string_view suffix) {
  // Slot numbers start at 1, so 0 can mean "no match" and the caller can use the result directly
  // as a condition.
  for (int n = 1; n <= kValueSlots; ++n) {
    if (kind == SlotName(n) + std::string(suffix)) {
      return n;
    }
  }
  return 0;
}

struct Field {
  std::optional<WorkbookCell> cell;
  std::optional<std::string> gridText;
};

}  // namespace

EditorRecordWriter::EditorRecordWriter(FileSystem& files, const Settings& settings,
                                       const SlotValues& slots, PreviewTable& grid,
                                       EditorView& view, LogSink& log, const Clock& clock,
                                       AppendOptions options)
    : files_(files),
      settings_(settings),
      slots_(slots),
      grid_(grid),
      view_(view),
      log_(log),
      clock_(clock),
      options_(options) {}

void EditorRecordWriter::Log(const std::string& text) {
  // The switch is read from the settings at each call, so changing logOn takes effect with the
  // next line.
  SwitchedLog(log_, settings_.logOn).Write(text);
}

AppendResult EditorRecordWriter::AppendRecordToWorkbook(const std::string& file) {
  // Read once for the whole record, so date and time fields cannot fall on different sides of a
  // second or of midnight.
  const LocalDateTime now = clock_.Now();
  const double serialNow = ToSerialDate(now);
  const SwitchedLog conversionLog(log_, settings_.logOn);

  std::vector<WorkbookCell> cells;
  RowTexts texts;
  for (int i = 1; i <= kFieldSlots; ++i) {
    const std::string& kind = settings_.fieldKind[i];
    const auto moment = [&](CellType type, std::string_view pattern) {
      // The three kinds store the same full serial value; only the cell type and the grid pattern
      // differ.
      cells.push_back(WorkbookCell{i, type, serialNow, {}});
      texts[i] = FormatDateTime(now, pattern);
    };
    const auto text = [&](const std::string& value) {
      // An empty text makes no workbook cell, but the grid still gets an empty text. With slot 1
      // "Datum", slot 2 an empty "P02Tekst" and slot 3 "<brez>", cells holds one entry, texts[2]
      // is "" and texts[3] stays nullopt.
      if (!value.empty()) {
        cells.push_back(WorkbookCell{i, CellType::Text, 0, value});
      }
      texts[i] = value;
    };
    if (kind == "Datum") {
      moment(CellType::Date, "dd.mm.yyyy");
    } else if (kind == "Ura") {
      moment(CellType::Time, "hh:nn:ss");
    } else if (kind == "Datum in ura") {
      moment(CellType::DateTime, "dd.mm.yyyy hh:nn:ss");
    } else if (const int n = SlotKind(kind, "Tekst")) {
      text(slots_.Text(n));
    } else if (const int m = SlotKind(kind, "Stevilo")) {
      const std::string number = ConvertNumber(slots_.Text(m), conversionLog);
      // Parsed from the converted text that the grid also shows, so both carry the same number.
      cells.push_back(WorkbookCell{i, CellType::Number, ParseDecimal(number), {}});
      texts[i] = number;
    } else if (kind == "Poljubno") {
      text(settings_.fieldData[i]);
    }
  }

  class Events final : public AppendEvents {
   public:
    explicit Events(std::vector<WorkbookCell>& cells) : cells_(cells) {}
    // Returns a copy, so a repeated call would get the same cells again.
    std::vector<WorkbookCell> Cells() override { return cells_; }

   private:
    std::vector<WorkbookCell>& cells_;
  } events(cells);

  if (TrimView(file).empty()) {
    // Nothing to write to: the record shows in the grid only.
    grid_.AppendRow(texts);
    const AppendResult result{AppendStatus::SaveFailed, std::string(kNoOutputFile)};
    SaveFailed(result.message, result.message);
    return result;
  }
  const auto format = MakeWorkbookFormat(FormatFromExtension(PathFromText(file)));
  const AppendResult result =
      AppendRow(files_, PathFromText(file), *format,
                MakeHeaderRow(settings_.fieldKind, settings_.fieldName), events, options_);
  // Tested before the grid is touched: a row added earlier would show a record that this branch
  // does not keep.
  if (result.status == AppendStatus::ReadFailed) {
    // Neither a grid row nor a workbook row; the operator sees why.
    Log("Napaka pri odpiranju, odpiram: " + file);
    Log(result.message);
    TellReason("Napaka pri odpiranju, odpiram: " + file + ": " + result.message);
    return result;
  }
  grid_.AppendRow(texts);
  if (result.status == AppendStatus::SaveFailed) {
    // The file name is part of the reason, so the same error on another file is told again.
    SaveFailed(result.message, "Napaka pri shranjevanju v " + file + ": " + result.message);
  } else {
    reason_.clear();  // the next failure is told again, even for the same reason
  }
  return result;
}

void EditorRecordWriter::SaveFailed(const std::string& message, const std::string& reason) {
  fileBoxRed_ = true;
  // Logged for each failed save while the switch is on; only the view line and the tooltip depend
  // on a new reason.
  Log("Napaka: " + message);
  if (TellReason(reason)) {
    view_.MarkOutputFileFailed(reason);
  }
}

bool EditorRecordWriter::TellReason(const std::string& reason) {
  // Only the last reason is held, so failure A, then B, then A again is told three times.
  if (reason == reason_) {
    return false;
  }
  reason_ = reason;
  view_.AddViewLine(reason);
  return true;
}

}  // namespace quorin::editor
