/*
 * Works out what the field rows offer and show: the kinds, a name after a change of kind, a sample
 * value and each row's custom texts. The lists sit in rows_, indexed directly by row number, and
 * stay in ListsBefore order because Add and Parse both place texts through Insert. Serialise and
 * Parse are a pair: a change to the header or line format has to be made in both. Load goes
 * through Save when the file is missing, then reads and parses it.
 */
#include "core/field_panel.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quorin/file_system.h"
#include "quorin/slot_values.h"
#include "quorin/text_util.h"

namespace quorin::editor {
namespace {

// Where `kind` names a value slot P01..P06 with the given suffix, its number.
int SlotOfKind(const std::string& kind, std::string_view suffix) {
  // The length test comes first, so kind[0] and the three-character prefix exist. "P03Tekst" with
  // suffix "Tekst" has 3 + 5 characters and gives 3; an unmatched kind gives 0, which callers take
  // as "not this kind".
  if (kind.size() != 3 + suffix.size() || kind[0] != 'P' || !kind.ends_with(suffix)) {
    return 0;
  }
  const std::string slot = kind.substr(0, 3);
  for (int n = 1; n <= kFieldRows; ++n) {
    if (slot == SlotName(n)) {
      return n;
    }
  }
  return 0;
}

// Alphabetical as the value boxes list them: letter case ignored first.
bool ListsBefore(const std::string& a, const std::string& b) {
  // Texts that differ only in letter case fall back to the plain comparison, so "ABC" and "abc"
  // keep a fixed order and do not count as equal.
  const std::string la = LowerAscii(a);
  const std::string lb = LowerAscii(b);
  return la != lb ? la < lb : a < b;
}

}  // namespace

const std::vector<std::string>& FieldKinds() {
  static const std::vector<std::string> kinds = {
      "<brez>",     "Datum",    "Ura",        "Datum in ura", "P01Stevilo", "P01Tekst",
      "P02Stevilo", "P02Tekst", "P03Stevilo", "P03Tekst",     "P04Stevilo", "P04Tekst",
      "P05Stevilo", "P05Tekst", "P06Stevilo", "P06Tekst",     "Poljubno"};
  return kinds;
}

// Trim serves the test only: a name that is not blank comes back with its outer blanks intact.
std::string NameForKindChange(const std::string& name, const std::string& kind) {
  return Trim(name).empty() ? kind : name;
}

// The kind is matched by its exact text. One that matches no branch, such as "<brez>", leaves text
// at nullopt and the box unchanged, whereas an empty "Tekst" slot sets an empty text and so clears
// the box.
Sample SampleFor(const std::string& kind, const SlotValues& slots, const LocalDateTime& now,
                 const SwitchedLog& log) {
  Sample sample;
  if (kind == "Datum") {
    sample.text = FormatDateTime(now, "dd.mm.yyyy");
    sample.rightToLeft = true;
  } else if (kind == "Ura") {
    sample.text = FormatDateTime(now, "hh:nn:ss");
    sample.rightToLeft = true;
  } else if (kind == "Datum in ura") {
    sample.text = FormatDateTime(now, "dd.mm.yyyy hh:nn:ss");
    sample.rightToLeft = true;
  } else if (const int text = SlotOfKind(kind, "Tekst"); text != 0) {
    sample.text = slots.Text(text);
  } else if (const int number = SlotOfKind(kind, "Stevilo"); number != 0) {
    sample.text = ConvertNumber(slots.Text(number), log);
    sample.rightToLeft = true;
  } else if (kind == kCustomKindName) {
    sample.makeEditable = true;
  }
  return sample;
}

const CustomValueLists::List& CustomValueLists::Row(int n) const {
  return rows_.at(n);
}

void CustomValueLists::Insert(List& list, const std::string& text) {
  // The binary search relies on the list already being sorted by ListsBefore. Duplicates are not
  // looked for here; Add does that before calling.
  list.insert(std::upper_bound(list.begin(), list.end(), text, ListsBefore), text);
}

bool CustomValueLists::Add(int n, const std::string& text) {
  List& list = rows_.at(n);
  // The duplicate test is exact, so "Abc" can be added beside "abc".
  if (Trim(text).empty() || std::find(list.begin(), list.end(), text) != list.end()) {
    return false;
  }
  Insert(list, text);
  return true;
}

std::string CustomValueLists::Serialise() const {
  std::string out;
  // The header is written even for an empty row, so that Parse clears that row when the text is
  // read back.
  for (int n = 1; n <= kFieldRows; ++n) {
    out += "[edata" + std::to_string(n) + "]\r\n";
    for (const std::string& text : rows_[n]) {
      out += text;
      out += "\r\n";
    }
  }
  return out;
}

void CustomValueLists::Parse(std::string_view text) {
  bool inGroup = false;
  int row = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    // Splitting at LF leaves the CR of a CR LF on the line; it must be gone before the test for a
    // closing "]".
    const std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with("[edata") && line.ends_with("]")) {
      const std::string group = line.substr(1, line.size() - 2);
      // For "[edata3]" group is "edata3" and digits is "3". An empty number, or one with trailing
      // characters as in "[edata3x]", becomes 0, which is no row.
      const std::string_view digits = std::string_view(group).substr(5);
      int number = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        number = 0;
      }
      // Also set for a number outside 1..6, so the texts below such a header are skipped and not
      // added to the row before it.
      row = number;
      inGroup = true;
      if (row >= 1 && row <= kFieldRows) {
        rows_[row].clear();
      }
    } else if (inGroup && row >= 1 && row <= kFieldRows && !line.empty()) {
      Insert(rows_[row], line);
    }
  }
}

void CustomValueLists::Save(FileSystem& files, const std::filesystem::path& file) const {
  // Beside the file and renamed over it: a crash never leaves it empty.
  try {
    WriteFileDurably(files, file, Serialise());
  } catch (const FileError& error) {
    // The system's reason after our own lead, as every message of the window.
    throw FileError("Ne morem pisati datoteke " + PathText(file) + ": " +
                        (error.SystemText().empty() ? error.what() : error.SystemText()),
                    error.SystemText());
  }
}

void CustomValueLists::Load(FileSystem& files, const std::filesystem::path& file) {
  if (!files.Exists(file)) {
    Save(files, file);
  }
  std::string text;
  try {
    text = ReadWholeFile(files, file);
  } catch (const FileError& e) {
    throw FileError("Ne morem odpreti datoteke " + PathText(file) + ": " +
                        (e.SystemText().empty() ? e.what() : e.SystemText()),
                    e.SystemText());
  }
  // Reached only after a successful read, so a file that cannot be read leaves the lists as they
  // were.
  Parse(text);
}

std::string FormatLabel(WorkbookFileFormat format) {
  switch (format) {
    case WorkbookFileFormat::Xlsx:
      return "Excel XML (*.xlsx)";
    case WorkbookFileFormat::Xls:
      return "Excel 97-2003 (*.xls)";
    case WorkbookFileFormat::Ods:
      return "LibreOffice/OpenOffice (*.ods)";
    case WorkbookFileFormat::DelimitedText:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumeration.
      break;
  }
  return "Comma-delimited files (*.csv)";
}

const std::vector<FileFilter>& OutputFileFilters() {
  static const std::vector<FileFilter> filters = {
      {"Excel XML (*.xlsx)", "*.xlsx"},
      {"Excel 97-2003 (*.xls)", "*.xls"},
      {"LibreOffice/OpenOffice (*.ods)", "*.ods"},
      {"Comma-delimited files (*.csv)", "*.csv"},
  };
  return filters;
}

}  // namespace quorin::editor
