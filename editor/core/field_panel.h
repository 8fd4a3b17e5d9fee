// The rules of the editor's field panel (six rows of value, name and kind)
// and of the output file box, without the widgets.
//
//  - FieldKinds: the 17 kinds every kind box offers, in their order.
//  - NameForKindChange: the name a row's name box gets when its kind changes
//    (the kind's text when the name is blank, else the name unchanged).
//  - SampleFor: what RefreshSampleValues shows in a row's value box for the
//    kind its kind box shows, after a message filled the value slots.
//  - CustomValueLists: the six rows' lists of texts used before, and their
//    file poljubno.txt ("[edata<n>]" header lines, each followed by the
//    row's texts; CR LF; every write rewrites all six groups beside the file
//    and renames over it).
//  - The output file's format label and the save dialog's filters.
//
// Plain values; window thread only (the lists belong to the window).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/editor_form.h"
#include "core/editor_view.h"
#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/switched_log.h"
#include "quorin/format_choice.h"

namespace quorin {
class SlotValues;
}  // namespace quorin

namespace quorin::editor {

inline constexpr const char* kCustomListFileName = "poljubno.txt";
inline constexpr const char* kCustomKindName = "Poljubno";

const std::vector<std::string>& FieldKinds();

std::string NameForKindChange(const std::string& name, const std::string& kind);

struct Sample {
  std::optional<std::string> text;  // the value box's new text; nullopt: unchanged
  bool rightToLeft = false;         // the box reads right to left from now on
  bool makeEditable = false;        // the box becomes editable, default colour
};

// `log` receives ConvertNumber's lines for a failed number.
Sample SampleFor(const std::string& kind, const SlotValues& slots, const LocalDateTime& now,
                 const SwitchedLog& log);

class CustomValueLists {
 public:
  using List = std::vector<std::string>;

  const List& Row(int n) const;  // n = 1..6
  // Adds `text` to row n when it is not blank and not there yet, in
  // alphabetical place; true when added.
  bool Add(int n, const std::string& text);

  std::string Serialise() const;
  // Reads the groups of a poljubno.txt text: a group for row 1..6 replaces
  // that row's list; lines before the first header and groups of other
  // numbers are ignored; values are trimmed.
  void Parse(std::string_view text);

  // SaveCustomValueLists: writes all six groups. Throws FileError.
  void Save(FileSystem& files, const std::filesystem::path& file) const;
  // LoadCustomValueLists: a missing file is first written from the lists
  // as they are; then the file is read. Throws FileError.
  void Load(FileSystem& files, const std::filesystem::path& file);

 private:
  static void Insert(List& list, const std::string& text);
  std::array<List, kFieldRows + 1> rows_{};
};

// "Excel XML (*.xlsx)", "Excel 97-2003 (*.xls)", "LibreOffice/OpenOffice
// (*.ods)" or "Comma-delimited files (*.csv)".
std::string FormatLabel(WorkbookFileFormat format);
// The save dialog's filters, the first one preselected.
const std::vector<FileFilter>& OutputFileFilters();

}  // namespace quorin::editor
