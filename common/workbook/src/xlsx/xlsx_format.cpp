// .xlsx: a new workbook is written whole; an append copies the file, streams
// the active sheet's part once to find its last row and once more to copy it
// with the new row spliced in, adds date styles to styles.xml only when the
// file lacks them, and lets libzip carry every other entry over unchanged
// (its compressed bytes are copied, not recompressed).
//
// Text cells are written as inline strings, so the shared string table of a
// foreign workbook is rarely rewritten; spreadsheet programs read both. The
// exception is a text holding "_xHHHH_", which only reads back everywhere as
// an escaped shared string (HoldsEscape).
#include "quorin/xlsx_format.h"

#include <charconv>
#include <deque>
#include <future>
#include <map>

#include "cells/number_format.h"
#include "quorin/text_util.h"
#include "xml/workbook_xml.h"
#include "zip/zip_tail.h"

namespace quorin {
namespace {

using workbook::Escaped;
using workbook::XmlName;

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kMainStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kPackageRel =
    "http://schemas.openxmlformats.org/package/2006/relationships";

using workbook::kSmallPart;
constexpr std::uint64_t kSheetPart = std::uint64_t{2} << 30;

bool IsMain(std::string_view uri) {
  return uri == kMain || uri == kMainStrict;
}

std::string Prefixed(std::string_view prefix, std::string_view local) {
  return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
}

// ---- package relationships ----------------------------------------------

struct Relationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
};

class RelsReader final : public workbook::XmlStream {
 public:
  std::vector<Relationship> rels;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    if (name.Is(kPackageRel, "Relationship")) {
      Relationship rel;
      const auto get = [&](const char* key) {
        const char* value = Attribute(attributes, "", key);
        return std::string(value != nullptr ? value : "");
      };
      rel.id = get("Id");
      rel.type = get("Type");
      rel.target = get("Target");
      rel.external = get("TargetMode") == "External";
      rels.push_back(std::move(rel));
    }
  }
  void End(const XmlName&) override {}
};

bool TypeEndsWith(std::string_view type, std::string_view tail) {
  return type.size() >= tail.size() && type.substr(type.size() - tail.size()) == tail;
}

// A part name from a relationship target, relative to the folder `base`.
std::string ResolvePart(std::string_view base, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/'
                           ? std::string(target.substr(1))
                           : (base.empty() ? "" : std::string(base) + "/") + std::string(target);
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= joined.size()) {
    const auto slash = joined.find('/', at);
    const std::string piece =
        joined.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (piece == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) {
      break;
    }
    at = slash + 1;
  }
  std::string out;
  for (const auto& piece : parts) {
    out += (out.empty() ? "" : "/") + piece;
  }
  return out;
}

std::string FolderOf(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

std::string RelsPartOf(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) {
    return "_rels/" + std::string(part) + ".rels";
  }
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

// ---- workbook.xml -------------------------------------------------------------

// What an append reads of workbook.xml: the sheets, the view's active tab,
// and the places it may edit: calcPr (a full calculation on the next load,
// since cached results of formulas over the data are stale now) and the
// defined names (a name over the data grows with it).
class WorkbookReader final : public workbook::XmlStream {
 public:
  WorkbookReader() : XmlStream(true) { RefuseOtherEncodings(); }

  struct DefinedName {
    std::uint64_t offset = 0, length = 0;  // of its text, between the tags
    std::string text;
  };

  std::vector<std::string> sheetRelIds;
  std::vector<std::string> sheetNames;
  long activeTab = 0;
  std::string prefix;  // of the main namespace on the root element
  bool sawCalcPr = false;
  std::uint64_t calcPrOffset = 0, calcPrLength = 0;  // its start tag
  std::string fullCalcOnLoad;
  std::uint64_t calcPrAt = 0;  // where calcPr goes when there is none
  std::vector<DefinedName> definedNames;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    ++depth_;
    if (!IsMain(name.uri)) {
      return;
    }
    if (depth_ == 1) {
      prefix = std::string(name.prefix);
    } else if (name.local == "workbookView" && !seenView_) {
      seenView_ = true;
      if (const char* tab = Attribute(attributes, "", "activeTab")) {
        activeTab = std::strtol(tab, nullptr, 10);
      }
    } else if (name.local == "sheet" && depth_ == 3) {
      const char* id = Attribute(attributes, kRel, "id");
      if (id == nullptr) {
        id = Attribute(attributes, kRelStrict, "id");
      }
      sheetRelIds.emplace_back(id != nullptr ? id : "");
      const char* sheetName = Attribute(attributes, "", "name");
      sheetNames.emplace_back(sheetName != nullptr ? sheetName : "");
    } else if (name.local == "calcPr" && depth_ == 2 && !sawCalcPr) {
      sawCalcPr = true;
      calcPrOffset = TagOffset();
      calcPrLength = TagLength();
      const char* full = Attribute(attributes, "", "fullCalcOnLoad");
      fullCalcOnLoad = full != nullptr ? full : "";
    } else if (name.local == "definedName" && depth_ == 3) {
      inName_ = true;
      name_ = DefinedName{TagOffset() + TagLength(), 0, {}};
    }
    if (depth_ == 2) {
      startEnd_ = TagOffset() + TagLength();
    }
  }
  void End(const XmlName& name) override {
    const int depth = depth_--;
    if (!IsMain(name.uri)) {
      return;
    }
    if (depth == 3 && name.local == "definedName" && inName_) {
      inName_ = false;
      if (TagLength() > 0) {  // <definedName .../> has no text to edit
        name_.length = TagOffset() - name_.offset;
        definedNames.push_back(std::move(name_));
      }
    } else if (depth == 2 && (name.local == "sheets" || name.local == "functionGroups" ||
                              name.local == "externalReferences" || name.local == "definedNames")) {
      // calcPr follows these in the schema's order.
      calcPrAt = TagLength() > 0 ? TagOffset() + TagLength() : startEnd_;
    }
  }
  void Text(std::string_view text) override {
    if (inName_ && name_.text.size() < 65536) {
      name_.text += text;
    }
  }

 private:
  int depth_ = 0;
  bool seenView_ = false;
  bool inName_ = false;
  DefinedName name_;
  std::uint64_t startEnd_ = 0;
};

// ---- cell references ------------------------------------------------------------

// A cell reference such as "$A$1", split; row 0 when it has no row ("A").
struct CellRef {
  std::string column;  // with its "$", if any
  bool absoluteRow = false;
  std::int64_t row = 0;
};

std::optional<CellRef> ParseCellRef(std::string_view text) {
  CellRef ref;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') {
    ref.column += '$';
    ++i;
  }
  const std::size_t letters = i;
  while (i < text.size() &&
         ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
    ref.column += text[i++];
  }
  if (i == letters || i - letters > 3) {
    return std::nullopt;
  }
  if (i < text.size() && text[i] == '$') {
    ref.absoluteRow = true;
    ++i;
  }
  const std::string_view digits = text.substr(i);
  if (digits.empty() || digits.size() > 7) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), ref.row);
  return ref;
}

// An area "A1:C10" whose last row is `lastRow`, with that row made `newRow`;
// nothing for any other text (one cell, whole columns, another last row).
std::optional<std::string> GrownArea(std::string_view area, std::int64_t lastRow,
                                     std::int64_t newRow) {
  const auto colon = area.find(':');
  if (colon == std::string_view::npos || lastRow < 1) {
    return std::nullopt;
  }
  const auto first = ParseCellRef(area.substr(0, colon));
  const auto last = ParseCellRef(area.substr(colon + 1));
  if (!first || !last || last->row != lastRow || first->row > lastRow) {
    return std::nullopt;
  }
  return std::string(area.substr(0, colon + 1)) + last->column + (last->absoluteRow ? "$" : "") +
         std::to_string(newRow);
}

// A defined name's formula "Sheet!$A$1:$C$10" (or "'My sheet'!...") over
// an area of `sheet` that ends at `lastRow`, grown to `newRow`.
std::optional<std::string> GrownName(std::string_view formula, std::string_view sheet,
                                     std::int64_t lastRow, std::int64_t newRow) {
  const std::string_view text = TrimView(formula);
  const auto bang = text.rfind('!');
  if (bang == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view quotedName = text.substr(0, bang);
  std::string name;
  if (quotedName.size() >= 2 && quotedName.front() == '\'' && quotedName.back() == '\'') {
    const std::string_view inner = quotedName.substr(1, quotedName.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\'') {
        if (i + 1 >= inner.size() || inner[i + 1] != '\'') {
          return std::nullopt;
        }
        ++i;
      }
      name += inner[i];
    }
  } else {
    name = std::string(quotedName);
  }
  if (name != sheet) {
    return std::nullopt;
  }
  const auto area = GrownArea(text.substr(bang + 1), lastRow, newRow);
  if (!area) {
    return std::nullopt;
  }
  return std::string(quotedName) + "!" + *area;
}

// ---- tables on the sheet ----------------------------------------------------------

// A table part (a ListObject): its range and its filter's range.
class TableReader final : public workbook::XmlStream {
 public:
  TableReader() {
    ReportDepthUpTo(2);
    RefuseOtherEncodings();
  }
  std::uint64_t tableOffset = 0, tableLength = 0;
  std::string ref;
  bool totalsRow = false;
  bool sawAutoFilter = false;
  std::uint64_t autoFilterOffset = 0, autoFilterLength = 0;
  std::string autoFilterRef;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    ++depth_;
    if (!IsMain(name.uri)) {
      return;
    }
    const auto get = [&](const char* key) {
      const char* value = Attribute(attributes, "", key);
      return std::string(value != nullptr ? value : "");
    };
    if (depth_ == 1 && name.local == "table") {
      tableOffset = TagOffset();
      tableLength = TagLength();
      ref = get("ref");
      const std::string totals = get("totalsRowCount");
      totalsRow = !totals.empty() && totals != "0";
    } else if (depth_ == 2 && name.local == "autoFilter" && !sawAutoFilter) {
      sawAutoFilter = true;
      autoFilterOffset = TagOffset();
      autoFilterLength = TagLength();
      autoFilterRef = get("ref");
    }
  }
  void End(const XmlName&) override { --depth_; }

 private:
  int depth_ = 0;
};

// ---- the sheet part -------------------------------------------------------------

std::int64_t ParseRowNumber(const char* text) {
  std::int64_t value = 0;
  const std::string_view view(text);
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  if (result.ec != std::errc() || result.ptr != view.data() + view.size() || value < 1 ||
      value > workbook::kMaxSheetRows) {
    throw WorkbookReadError("neveljavna številka vrstice \"" + std::string(view) + "\"");
  }
  return value;
}

// A row element counts as occupied when it holds a cell (one that carries
// only formatting included) or gives the whole row a format; an empty row
// element (a row height, say) does not.
class SheetScanner final : public workbook::XmlStream {
 public:
  SheetScanner() {
    ReportDepthUpTo(3);  // worksheet, sheetData, row: cells are only counted
    RefuseOtherEncodings();
  }

  std::int64_t lastRow = 0;  // highest occupied row
  bool sawSheetData = false;
  std::uint64_t sheetDataOffset = 0, sheetDataLength = 0;
  bool sheetDataEmpty = false;     // written as <sheetData/>
  bool sheetDataClosed = false;    // its end has been parsed
  std::uint64_t sheetDataEnd = 0;  // offset of </sheetData>
  std::string prefix;              // of the main namespace at sheetData
  bool sawDimension = false;
  std::uint64_t dimensionOffset = 0, dimensionLength = 0;
  std::string dimensionRef, dimensionPrefix;
  std::uint64_t rootOffset = 0, rootLength = 0;
  std::string rootName;           // as written, with its prefix
  int unnumberedBeforeFirst = 0;  // rows without r before the first one with r
  bool sawAutoFilter = false;     // the sheet's own filter, after sheetData
  std::uint64_t autoFilterOffset = 0, autoFilterLength = 0;  // its start tag
  std::string autoFilterRef;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    ++depth_;
    if (depth_ == 1) {
      rootOffset = TagOffset();
      rootLength = TagLength();
      rootName = name.Qualified();
    }
    if (!IsMain(name.uri)) {
      return;
    }
    if (name.local == "sheetData" && depth_ == 2) {
      if (sawSheetData) {
        // The row would go into one and readers show the other.
        throw WorkbookReadError("list ima več kot en element sheetData");
      }
      sawSheetData = true;
      inSheetData_ = true;
      sheetDataOffset = TagOffset();
      sheetDataLength = TagLength();
      prefix = std::string(name.prefix);
    } else if (name.local == "row" && inSheetData_ && depth_ == 3) {
      const char* r = Attribute(attributes, "", "r");
      if (r == nullptr && previousRow_ == 0) {
        ++unnumberedBeforeFirst;
      }
      const std::int64_t row = r != nullptr ? ParseRowNumber(r) : previousRow_ + 1;
      if (row > workbook::kMaxSheetRows) {
        throw WorkbookReadError("vrstica izven lista");
      }
      previousRow_ = row;
      const char* customFormat = Attribute(attributes, "", "customFormat");
      rowFormatted_ = customFormat != nullptr && (std::string_view(customFormat) == "1" ||
                                                  std::string_view(customFormat) == "true");
      rowCellsBefore_ = UnreportedStarts();
    } else if (name.local == "autoFilter" && depth_ == 2 && sheetDataClosed && !sawAutoFilter) {
      sawAutoFilter = true;
      autoFilterOffset = TagOffset();
      autoFilterLength = TagLength();
      const char* ref = Attribute(attributes, "", "ref");
      autoFilterRef = ref != nullptr ? ref : "";
    } else if (name.local == "dimension" && depth_ == 2 && !sawDimension) {
      sawDimension = true;
      dimensionOffset = TagOffset();
      dimensionLength = TagLength();
      dimensionPrefix = std::string(name.prefix);
      const char* ref = Attribute(attributes, "", "ref");
      dimensionRef = ref != nullptr ? ref : "";
    }
  }
  void End(const XmlName& name) override {
    --depth_;
    if (inSheetData_ && depth_ == 2 && IsMain(name.uri) && name.local == "row") {
      if (rowFormatted_ || UnreportedStarts() > rowCellsBefore_) {
        lastRow = std::max(lastRow, previousRow_);
      }
    }
    if (IsMain(name.uri) && name.local == "dimension" && depth_ == 1 && TagLength() > 0) {
      // Written as <dimension ...></dimension>: replace up to the end tag.
      dimensionLength = TagOffset() + TagLength() - dimensionOffset;
    }
    if (IsMain(name.uri) && name.local == "sheetData" && depth_ == 1) {
      inSheetData_ = false;
      sheetDataClosed = true;
      if (TagLength() == 0) {
        sheetDataEmpty = true;
      } else {
        sheetDataEnd = TagOffset();
      }
    }
  }

 private:
  int depth_ = 0;
  bool inSheetData_ = false;
  std::int64_t previousRow_ = 0;
  bool rowFormatted_ = false;
  std::uint64_t rowCellsBefore_ = 0;
};

// The last column of a reference such as "A1:J20" or "C3" (0 when unreadable).
int LastColumnOf(std::string_view ref) {
  const auto colon = ref.find(':');
  const std::string_view cell = colon == std::string_view::npos ? ref : ref.substr(colon + 1);
  int column = 0;
  for (char c : cell) {
    if (c >= 'A' && c <= 'Z') {
      column = column * 26 + (c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      column = column * 26 + (c - 'a' + 1);
    } else {
      break;
    }
  }
  return column;
}

std::string FirstCellOf(std::string_view ref) {
  const auto colon = ref.find(':');
  const std::string_view cell = colon == std::string_view::npos ? ref : ref.substr(0, colon);
  return cell.empty() ? std::string("A1") : std::string(cell);
}

// ---- the sheet part, scanned in parallel ---------------------------------------

// Where an append changes a sheet part.
struct SheetLayout {
  std::int64_t lastRow = 0;
  std::string prefix;  // of the main namespace at sheetData
  bool sawDimension = false;
  std::uint64_t dimensionOffset = 0, dimensionLength = 0;
  std::string dimensionRef, dimensionPrefix;
  std::uint64_t sheetDataEnd = 0;  // offset of </sheetData>
  bool sawAutoFilter = false;
  std::uint64_t autoFilterOffset = 0, autoFilterLength = 0;
  std::string autoFilterRef;
};

bool EndsName(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

// The rows of a big sheet are checked by several parsers at once: the part
// is cut, by its text, into pieces that start at a row's start tag, and each
// piece is parsed (expat, every check on) inside a copy of the sheet's own
// opening tags. A cut at a place that only looks like a row start (in a
// comment or a CDATA section) leaves a piece that does not parse, and a
// piece whose first rows carry no number cannot be counted alone; then the
// answer is "not sure" and the caller parses the part in one stream.
class ParallelSheetScan {
 public:
  explicit ParallelSheetScan(std::string_view what) : what_(what) {}

  // Returns the layout, or nothing when the sheet must be parsed in one
  // stream. Throws WorkbookReadError for a broken head of the sheet.
  std::optional<SheetLayout> Run(const workbook::ZipArchive& zip, zip_uint64_t index,
                                 std::uint64_t maxBytes) {
    bool unsure = false;
    try {
      zip.StreamAhead(index, maxBytes, [&](const char* data, std::size_t size) {
        if (!unsure && !Take(data, size)) {
          unsure = true;
        }
      });
    } catch (const WorkbookReadError&) {
      if (phase_ == Phase::Head) {
        throw;
      }
      unsure = true;  // the one-stream parse gives the proper reason
    }
    if (unsure || phase_ != Phase::Tail) {
      Drain(0);
      return std::nullopt;
    }
    SheetScanner tail;
    try {
      tail.ParseText(prolog_ + rootTag_ + dataTag_ + buffer_, what_);
    } catch (const WorkbookReadError&) {
      Drain(0);
      return std::nullopt;
    }
    if (tail.sawDimension || tail.lastRow != 0) {
      Drain(0);
      return std::nullopt;
    }
    Drain(0);
    if (!allGood_) {
      return std::nullopt;
    }
    SheetLayout layout;
    layout.lastRow = lastRow_;
    layout.prefix = head_.prefix;
    layout.sawDimension = head_.sawDimension;
    layout.dimensionOffset = head_.dimensionOffset;
    layout.dimensionLength = head_.dimensionLength;
    layout.dimensionRef = head_.dimensionRef;
    layout.dimensionPrefix = head_.dimensionPrefix;
    layout.sheetDataEnd = sheetDataEnd_;
    if (tail.sawAutoFilter) {
      const std::uint64_t opening = prolog_.size() + rootTag_.size() + dataTag_.size();
      layout.sawAutoFilter = true;
      layout.autoFilterOffset = sheetDataEnd_ + (tail.autoFilterOffset - opening);
      layout.autoFilterLength = tail.autoFilterLength;
      layout.autoFilterRef = tail.autoFilterRef;
    }
    return layout;
  }

 private:
  enum class Phase { Head, Rows, Tail };
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  static constexpr std::size_t kMaxHeld = std::size_t{16} << 20;
  static constexpr std::size_t kInFlight = 6;

  struct PieceResult {
    bool good = false;
    std::int64_t lastRow = 0;
    int unnumbered = 0;
  };

  // Takes the next bytes of the part; false when the fast way is off.
  bool Take(const char* data, std::size_t size) {
    buffer_.append(data, size);
    if (phase_ == Phase::Head) {
      // The head is parsed in small slices, so that the parser stops near
      // the start of sheetData.
      for (std::size_t at = 0; at < size && !head_.sawSheetData; at += 4096) {
        head_.FeedChunk(data + at, std::min<std::size_t>(4096, size - at), what_);
      }
      if (!head_.sawSheetData) {
        return buffer_.size() <= kMaxHeld;
      }
      const std::uint64_t contentStart = head_.sheetDataOffset + head_.sheetDataLength;
      if (contentStart > buffer_.size()) {
        return false;
      }
      dataTag_ = buffer_.substr(head_.sheetDataOffset, head_.sheetDataLength);
      if (dataTag_.size() < 2 || dataTag_.substr(dataTag_.size() - 2) == "/>") {
        return false;  // <sheetData/>: nothing to share out
      }
      prolog_ = buffer_.substr(0, head_.rootOffset);
      rootTag_ = buffer_.substr(head_.rootOffset, head_.rootLength);
      const std::string q = head_.prefix.empty() ? "" : head_.prefix + ":";
      rowNeedle_ = "<" + q + "row";
      endNeedle_ = "</" + q + "sheetData";
      closing_ = "</" + Prefixed(head_.prefix, "sheetData") + "></" + head_.rootName + ">";
      buffer_.erase(0, contentStart);
      bufferStart_ = contentStart;
      phase_ = Phase::Rows;
    }
    if (phase_ == Phase::Rows) {
      // The end of the rows?
      std::size_t from = searched_ > endNeedle_.size() ? searched_ - endNeedle_.size() : 0;
      for (;;) {
        const std::size_t end = buffer_.find(endNeedle_, from);
        if (end == std::string::npos || end + endNeedle_.size() >= buffer_.size()) {
          break;
        }
        if (EndsName(buffer_[end + endNeedle_.size()])) {
          Submit(buffer_.substr(0, end));
          sheetDataEnd_ = bufferStart_ + end;
          buffer_.erase(0, end);
          phase_ = Phase::Tail;
          return true;
        }
        from = end + 1;
      }
      searched_ = buffer_.size();
      // Share out whole pieces, each cut just before a row's start tag.
      while (buffer_.size() > kPiece + rowNeedle_.size()) {
        std::size_t cut = buffer_.find(rowNeedle_, kPiece);
        while (cut != std::string::npos && cut + rowNeedle_.size() < buffer_.size() &&
               !EndsName(buffer_[cut + rowNeedle_.size()])) {
          cut = buffer_.find(rowNeedle_, cut + 1);
        }
        if (cut == std::string::npos || cut + rowNeedle_.size() >= buffer_.size()) {
          return buffer_.size() <= kMaxHeld;
        }
        Submit(buffer_.substr(0, cut));
        buffer_.erase(0, cut);
        bufferStart_ += cut;
        searched_ = searched_ > cut ? searched_ - cut : 0;
      }
      return true;
    }
    return buffer_.size() <= kMaxHeld;  // the tail is kept whole, it is small
  }

  void Submit(std::string piece) {
    if (pending_.size() >= kInFlight) {
      Drain(kInFlight - 1);
    }
    std::string text = prolog_ + rootTag_ + dataTag_ + piece + closing_;
    pending_.push_back(std::async(std::launch::async, [text = std::move(text), what = what_] {
      PieceResult result;
      try {
        SheetScanner scan;
        scan.ParseText(text, what);
        result.good = true;
        result.lastRow = scan.lastRow;
        result.unnumbered = scan.unnumberedBeforeFirst;
      } catch (const std::exception&) {
        result.good = false;
      }
      return result;
    }));
  }

  // Collects finished pieces until at most `left` are still running.
  void Drain(std::size_t left) {
    while (pending_.size() > left) {
      const PieceResult result = pending_.front().get();
      pending_.pop_front();
      // Rows without a number continue the count of the piece before; only
      // the first piece may start with them.
      if (!result.good || (result.unnumbered > 0 && pieces_ > 0)) {
        allGood_ = false;
      }
      lastRow_ = std::max(lastRow_, result.lastRow);
      ++pieces_;
    }
  }

  std::string what_;
  Phase phase_ = Phase::Head;
  SheetScanner head_;
  std::string buffer_;
  std::uint64_t bufferStart_ = 0;
  std::size_t searched_ = 0;
  std::string prolog_, rootTag_, dataTag_, closing_, rowNeedle_, endNeedle_;
  std::uint64_t sheetDataEnd_ = 0;
  std::deque<std::future<PieceResult>> pending_;
  bool allGood_ = true;
  std::int64_t lastRow_ = 0;
  int pieces_ = 0;
};

// ---- the shared string table ------------------------------------------------

// A part's root element: its start tag, its prefix, where its end tag is,
// and how many children of the local name `counted` it has.
class RootReader final : public workbook::XmlStream {
 public:
  explicit RootReader(std::string counted = {}) : counted_(std::move(counted)) {
    ReportDepthUpTo(2);
    RefuseOtherEncodings();
  }
  std::string uri, prefix;
  std::uint64_t startOffset = 0, startLength = 0;
  std::uint64_t endOffset = 0;
  bool empty = false;  // written as <root .../>
  long children = 0;
  bool hasCount = false, hasUniqueCount = false;
  long count = 0;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    if (++depth_ == 1) {
      uri = std::string(name.uri);
      prefix = std::string(name.prefix);
      startOffset = TagOffset();
      startLength = TagLength();
      const char* total = Attribute(attributes, "", "count");
      hasCount = total != nullptr;
      count = total != nullptr ? std::strtol(total, nullptr, 10) : 0;
      hasUniqueCount = Attribute(attributes, "", "uniqueCount") != nullptr;
    } else if (depth_ == 2 && name.local == counted_) {
      ++children;
    }
  }
  void End(const XmlName&) override {
    if (depth_-- == 1) {
      empty = TagLength() == 0;
      endOffset = TagOffset();
    }
  }

 private:
  std::string counted_;
  int depth_ = 0;
};

// Puts part `name` (entry `index`) again with `splices` applied.
void PutSpliced(workbook::ZipArchive& zip, const std::filesystem::path& target,
                const std::string& name, zip_uint64_t index, std::vector<workbook::Splice> splices,
                std::deque<workbook::DeflatedPart>& keep) {
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  workbook::DeflatedPart& out = keep.emplace_back(target, ".shared" + std::to_string(keep.size()));
  workbook::CopyWithSplices(workbook::EntrySource(zip, index, kSmallPart), std::move(splices),
                            [&](const char* data, std::size_t size) { out.Write(data, size); });
  out.Finish();
  zip.PutDeflated(name, {&out});
}

// The splice that puts `insert` at the end of the root element read by
// `root` (which may be written empty, as <root/>).
workbook::Splice AtRootEnd(const RootReader& root, std::string insert) {
  if (root.empty) {
    return {root.startOffset, root.startLength, [insert](std::string_view tag) {
              std::string open(tag);
              open.erase(open.size() - 2);  // "/>"
              std::string name = open.substr(1, open.find_first_of(" \t\r\n", 1) - 1);
              return open + ">" + insert + "</" + name + ">";
            }};
  }
  return {root.endOffset, 0, [insert](std::string_view) { return insert; }};
}

// ---- styles.xml -----------------------------------------------------------------

struct Xf {
  long numFmtId = 0, fontId = 0, fillId = 0, borderId = 0, xfId = 0;
  bool hasChildren = false;
};

class StylesScanner final : public workbook::XmlStream {
 public:
  std::string prefix;
  std::uint64_t sheetStartEnd = 0;  // just after <styleSheet ...>
  bool sawNumFmts = false, numFmtsEmpty = false;
  std::uint64_t numFmtsOffset = 0, numFmtsLength = 0, numFmtsEnd = 0;
  std::map<long, std::string> numFmts;
  bool sawCellXfs = false, cellXfsEmpty = false;
  std::uint64_t cellXfsOffset = 0, cellXfsLength = 0, cellXfsEnd = 0;
  std::vector<Xf> xfs;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    ++depth_;
    if (!IsMain(name.uri)) {
      return;
    }
    const auto number = [&](const char* key) {
      const char* value = Attribute(attributes, "", key);
      return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    };
    if (depth_ == 1 && name.local == "styleSheet") {
      prefix = std::string(name.prefix);
      sheetStartEnd = TagOffset() + TagLength();
    } else if (depth_ == 2 && name.local == "numFmts") {
      sawNumFmts = true;
      numFmtsOffset = TagOffset();
      numFmtsLength = TagLength();
    } else if (depth_ == 3 && name.local == "numFmt" && sawNumFmts && !sawCellXfs) {
      const char* code = Attribute(attributes, "", "formatCode");
      numFmts[number("numFmtId")] = code != nullptr ? code : "";
    } else if (depth_ == 2 && name.local == "cellXfs") {
      sawCellXfs = true;
      inCellXfs_ = true;
      cellXfsOffset = TagOffset();
      cellXfsLength = TagLength();
    } else if (depth_ == 3 && name.local == "xf" && inCellXfs_) {
      xfs.push_back(Xf{number("numFmtId"), number("fontId"), number("fillId"), number("borderId"),
                       number("xfId"), false});
    } else if (depth_ == 4 && inCellXfs_ && !xfs.empty()) {
      xfs.back().hasChildren = true;
    }
  }
  void End(const XmlName& name) override {
    --depth_;
    if (!IsMain(name.uri) || depth_ != 1) {
      return;
    }
    if (name.local == "numFmts") {
      if (TagLength() == 0) {
        numFmtsEmpty = true;
      } else {
        numFmtsEnd = TagOffset();
      }
    } else if (name.local == "cellXfs") {
      inCellXfs_ = false;
      if (TagLength() == 0) {
        cellXfsEmpty = true;
      } else {
        cellXfsEnd = TagOffset();
      }
    }
  }

 private:
  int depth_ = 0;
  bool inCellXfs_ = false;
};

// ---- writing cells -----------------------------------------------------------------

struct StyleIndexes {
  int date = 0, time = 0, dateTime = 0;
  // Text cells that go to the shared string table (column -> index there).
  std::map<int, long> shared;
};

// Whether `text` holds a "_xHHHH_" that readers would turn into a character.
// Such a text is written as a shared string with the escape's own escape
// ("_x005F_"): every reader undoes that in the shared string table, while in
// an inline string some undo it (SheetJS) and others do not (openpyxl,
// ExcelJS), so no inline form reads back the same everywhere.
bool HoldsEscape(std::string_view text) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (auto at = text.find("_x"); at != std::string_view::npos; at = text.find("_x", at + 1)) {
    if (at + 7 <= text.size() && hex(text[at + 2]) && hex(text[at + 3]) && hex(text[at + 4]) &&
        hex(text[at + 5]) && text[at + 6] == '_') {
      return true;
    }
  }
  return false;
}

// `text` escaped for XML, every "_xHHHH_" in it as "_x005F_xHHHH_".
std::string EscapedSharedText(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (auto at = text.find("_x"); at != std::string_view::npos; at = text.find("_x", at + 1)) {
    if (HoldsEscape(text.substr(at, 7))) {
      workbook::AppendEscaped(out, text.substr(done, at - done));
      out += "_x005F";
      done = at;
    }
  }
  workbook::AppendEscaped(out, text.substr(done));
  return out;
}

// One <si> of the shared string table.
std::string SharedItem(std::string_view text, std::string_view prefix) {
  const std::string si = Prefixed(prefix, "si");
  const std::string t = Prefixed(prefix, "t");
  return "<" + si + "><" + t + " xml:space=\"preserve\">" + EscapedSharedText(text) + "</" + t +
         "></" + si + ">";
}

int StyleFor(CellType type, const StyleIndexes& styles) {
  switch (type) {
    case CellType::Date:
      return styles.date;
    case CellType::Time:
      return styles.time;
    case CellType::DateTime:
      return styles.dateTime;
    default:
      return 0;
  }
}

// Whether a text needs xml:space="preserve" to keep its outer blanks.
bool KeepsSpace(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return !text.empty() && (blank(text.front()) || blank(text.back()));
}

std::string RowXml(std::int64_t rowNumber, const std::vector<WorkbookCell>& cells,
                   const StyleIndexes& styles, std::string_view prefix) {
  const std::string row = std::to_string(rowNumber);
  const std::string rowTag = Prefixed(prefix, "row");
  const std::string c = Prefixed(prefix, "c");
  const std::string v = Prefixed(prefix, "v");
  std::string out = "<" + rowTag + " r=\"" + row + "\">";
  for (const auto& cell : cells) {
    if (cell.type == CellType::Text && cell.text.empty()) {
      continue;
    }
    out += "<" + c + " r=\"" + workbook::ColumnName(cell.column) + row + "\"";
    if (cell.type == CellType::Text && styles.shared.count(cell.column) != 0) {
      out += " t=\"s\"><" + v + ">" + std::to_string(styles.shared.at(cell.column)) + "</" + v +
             "></" + c + ">";
      continue;
    }
    if (cell.type == CellType::Text) {
      const std::string is = Prefixed(prefix, "is");
      const std::string t = Prefixed(prefix, "t");
      out += " t=\"inlineStr\"><" + is + "><" + t +
             (KeepsSpace(cell.text) ? " xml:space=\"preserve\">" : ">");
      workbook::AppendEscaped(out, cell.text);
      out += "</" + t + "></" + is + "></" + c + ">";
      continue;
    }
    const int style = StyleFor(cell.type, styles);
    if (style != 0) {
      out += " s=\"" + std::to_string(style) + "\"";
    }
    out += "><" + v + ">" + workbook::FormatNumber(cell.number) + "</" + v + "></" + c + ">";
  }
  out += "</" + rowTag + ">";
  return out;
}

int LastColumn(const std::vector<WorkbookCell>& cells) {
  int last = 1;
  for (const auto& cell : cells) {
    last = std::max(last, cell.column);
  }
  return last;
}

// ---- a new workbook ------------------------------------------------------------------

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string NewStyles() {
  std::string s = kXmlHead;
  s += "<styleSheet xmlns=\"";
  s += kMain;
  s += "\"><numFmts count=\"3\">";
  long id = 164;
  for (const std::string_view code :
       {workbook::kDateCode, workbook::kTimeCode, workbook::kDateTimeCode}) {
    s += "<numFmt numFmtId=\"" + std::to_string(id++) + "\" formatCode=\"" + Escaped(code) + "\"/>";
  }
  s +=
      "</numFmts>"
      "<fonts count=\"2\">"
      "<font><sz val=\"10\"/><name val=\"Arial\"/><family val=\"2\"/></font>"
      "<font><b/><sz val=\"10\"/><name val=\"Arial\"/><family val=\"2\"/></font>"
      "</fonts>"
      "<fills count=\"3\">"
      "<fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFC0C0C0\"/>"
      "<bgColor indexed=\"64\"/></patternFill></fill>"
      "</fills>"
      "<borders count=\"2\">"
      "<border><left/><right/><top/><bottom/><diagonal/></border>"
      "<border><left/><right/><top style=\"thin\"><color rgb=\"FF000000\"/></top>"
      "<bottom style=\"thin\"><color rgb=\"FF000000\"/></bottom><diagonal/></border>"
      "</borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
      "</cellStyleXfs>"
      "<cellXfs count=\"7\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" "
      "applyFill=\"1\" applyBorder=\"1\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"1\" xfId=\"0\" applyFont=\"1\" "
      "applyFill=\"1\" applyBorder=\"1\" applyAlignment=\"1\"><alignment "
      "horizontal=\"right\"/></xf>"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyAlignment=\"1\"><alignment horizontal=\"right\"/></xf>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
      "applyNumberFormat=\"1\"/>"
      "</cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>";
  return s;
}

// The date and time styles of a new workbook's styles.xml.
StyleIndexes NewStyleIndexes() {
  StyleIndexes styles;
  styles.date = 4;
  styles.time = 5;
  styles.dateTime = 6;
  return styles;
}

int HeaderStyle(const HeaderCell& cell) {
  if (cell.styled) {
    return cell.rightAligned ? 2 : 1;
  }
  return cell.rightAligned ? 3 : 0;
}

std::string NewSheet(const HeaderRow& header, const std::vector<WorkbookCell>& row,
                     const StyleIndexes& styles) {
  int lastColumn = LastColumn(row);
  for (const auto& cell : header.cells) {
    lastColumn = std::max(lastColumn, cell.column);
  }
  std::string s = kXmlHead;
  s += "<worksheet xmlns=\"";
  s += kMain;
  s += "\" xmlns:r=\"";
  s += kRel;
  s += "\"><dimension ref=\"A1:" + workbook::ColumnName(lastColumn) + "2\"/>";
  s += "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>";
  s += "<sheetFormatPr defaultRowHeight=\"12.75\"/>";
  if (!header.wideColumns.empty()) {
    s += "<cols>";
    for (int column : header.wideColumns) {
      const std::string c = std::to_string(column);
      s += "<col min=\"" + c + "\" max=\"" + c + "\" width=\"20\" customWidth=\"1\"/>";
    }
    s += "</cols>";
  }
  s += "<sheetData>";
  if (!header.cells.empty()) {
    s += "<row r=\"1\">";
    for (const auto& cell : header.cells) {
      s += "<c r=\"" + workbook::ColumnName(cell.column) + "1\"";
      const int style = HeaderStyle(cell);
      if (style != 0) {
        s += " s=\"" + std::to_string(style) + "\"";
      }
      if (cell.text.empty()) {
        s += "/>";
      } else {
        s += std::string(" t=\"inlineStr\"><is><t") +
             (KeepsSpace(cell.text) ? " xml:space=\"preserve\">" : ">");
        workbook::AppendEscaped(s, cell.text);
        s += "</t></is></c>";
      }
    }
    s += "</row>";
  }
  s += RowXml(2, row, styles, "");
  s += "</sheetData>";
  s += "<pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" "
       "footer=\"0.5\"/>";
  s += "</worksheet>";
  return s;
}

// The parts of a package as an append reads them: through libzip (the full
// rewrite), or straight from the file's zip directory (an in-place append,
// which reads only a few small parts and starts no thread).
class PartSource {
 public:
  virtual ~PartSource() = default;
  // The entry's name for part `name` (exact, then without regard to case).
  virtual std::optional<std::string> Resolve(const std::string& name) const = 0;
  // Parses the part; WorkbookReadError when it is missing or unreadable.
  virtual void Parse(const std::string& name, workbook::XmlStream& stream) const = 0;
};

class ArchiveParts final : public PartSource {
 public:
  explicit ArchiveParts(const workbook::ZipArchive& zip) : zip_(zip) {}
  std::optional<std::string> Resolve(const std::string& name) const override {
    const auto index = zip_.Find(name);
    if (!index) {
      return std::nullopt;
    }
    const char* entry = zip_get_name(zip_.Get(), *index, 0);
    return entry != nullptr ? std::string(entry) : name;
  }
  void Parse(const std::string& name, workbook::XmlStream& stream) const override {
    const auto index = zip_.Find(name);
    if (!index) {
      throw WorkbookReadError("manjka del " + name);
    }
    stream.ParseEntry(zip_, *index, kSmallPart, name);
  }

 private:
  const workbook::ZipArchive& zip_;
};

class DirectoryParts final : public PartSource {
 public:
  // Parts are read whole here; a larger one is left to the streaming
  // full rewrite, so that memory stays bounded.
  static constexpr std::uint64_t kMaxPart = std::uint64_t{4} << 20;

  DirectoryParts(PatchFile& file, const workbook::ZipDirectory& directory)
      : file_(file), directory_(directory) {}
  std::optional<std::string> Resolve(const std::string& name) const override {
    const auto* entry = directory_.Find(name);
    if (entry == nullptr) {
      return std::nullopt;
    }
    return entry->name;
  }
  void Parse(const std::string& name, workbook::XmlStream& stream) const override {
    const auto entry = Resolve(name);
    const auto text =
        entry ? workbook::ReadZipEntry(file_, directory_, *entry, kMaxPart) : std::nullopt;
    if (!text) {
      throw WorkbookReadError("del " + name + " manjka ali ni berljiv");
    }
    stream.ParseText(*text, name);
  }

 private:
  PatchFile& file_;
  const workbook::ZipDirectory& directory_;
};

// Where an append works: the workbook part, the active sheet's part and
// the styles part. Throws WorkbookReadError when one is missing.
struct SheetParts {
  std::string workbookPart;
  std::unique_ptr<WorkbookReader> book;
  std::size_t active = 0;
  std::string sheetPart;          // the entry's name
  std::string stylesPart;         // empty when the workbook has none
  std::string sharedStringsPart;  // likewise
  std::string relsPart;           // the workbook's relationships
  std::vector<std::string> relIds;
  bool strict = false;  // relationship types of the strict namespace
};

SheetParts FindSheetParts(const PartSource& zip) {
  std::string workbookPart = "xl/workbook.xml";
  if (zip.Resolve("_rels/.rels")) {
    RelsReader reader;
    zip.Parse("_rels/.rels", reader);
    for (const auto& rel : reader.rels) {
      if (TypeEndsWith(rel.type, "/officeDocument") && !rel.external) {
        workbookPart = ResolvePart("", rel.target);
        break;
      }
    }
  }
  if (!zip.Resolve(workbookPart)) {
    throw WorkbookReadError("manjka del " + workbookPart);
  }
  auto book = std::make_unique<WorkbookReader>();
  zip.Parse(workbookPart, *book);
  if (book->sheetRelIds.empty()) {
    throw WorkbookReadError("zvezek nima nobenega lista");
  }
  const std::size_t active =
      book->activeTab >= 0 && static_cast<std::size_t>(book->activeTab) < book->sheetRelIds.size()
          ? static_cast<std::size_t>(book->activeTab)
          : 0;
  const std::string relsPart = RelsPartOf(workbookPart);
  if (!zip.Resolve(relsPart)) {
    throw WorkbookReadError("manjka del " + relsPart);
  }
  RelsReader bookRels;
  zip.Parse(relsPart, bookRels);
  SheetParts parts;
  std::string& sheetPart = parts.sheetPart;
  std::string& stylesPart = parts.stylesPart;
  const std::string base = FolderOf(workbookPart);
  for (const auto& rel : bookRels.rels) {
    if (rel.external) {
      continue;
    }
    if (rel.id == book->sheetRelIds[active]) {
      if (!TypeEndsWith(rel.type, "/worksheet")) {
        throw WorkbookReadError("dejavni list ni delovni list");
      }
      sheetPart = ResolvePart(base, rel.target);
    } else if (TypeEndsWith(rel.type, "/styles")) {
      stylesPart = ResolvePart(base, rel.target);
    } else if (TypeEndsWith(rel.type, "/sharedStrings")) {
      parts.sharedStringsPart = ResolvePart(base, rel.target);
    }
  }
  for (const auto& rel : bookRels.rels) {
    parts.relIds.push_back(rel.id);
    parts.strict = parts.strict || rel.type.starts_with(kRelStrict);
  }
  parts.relsPart = relsPart;
  if (sheetPart.empty()) {
    throw WorkbookReadError("dejavni list nima dela v arhivu");
  }
  const auto sheetEntry = zip.Resolve(sheetPart);
  if (!sheetEntry) {
    throw WorkbookReadError("manjka del " + sheetPart);
  }
  sheetPart = *sheetEntry;
  parts.workbookPart = workbookPart;
  parts.active = active;
  parts.book = std::move(book);
  return parts;
}

constexpr std::string_view kSharedStringsType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// Puts the row's texts that need it (HoldsEscape) into the shared string
// table, made when the workbook has none (the part, its relationship, its
// content type), and tells RowXml their indexes through `styles`.
void AddSharedStrings(workbook::ZipArchive& zip, const std::filesystem::path& target,
                      const SheetParts& parts, const std::vector<WorkbookCell>& row,
                      StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep) {
  std::vector<const WorkbookCell*> texts;
  for (const auto& cell : row) {
    if (cell.type == CellType::Text && HoldsEscape(cell.text)) {
      texts.push_back(&cell);
    }
  }
  if (texts.empty()) {
    return;
  }
  const auto existing =
      parts.sharedStringsPart.empty() ? std::nullopt : zip.Find(parts.sharedStringsPart);
  if (existing) {
    RootReader sst("si");
    sst.ParseEntry(zip, *existing, kSmallPart, parts.sharedStringsPart);
    if (!IsMain(sst.uri)) {
      throw WorkbookReadError(parts.sharedStringsPart + " ni tabela skupnih besedil");
    }
    std::string items;
    for (const WorkbookCell* cell : texts) {
      styles.shared[cell->column] = sst.children + static_cast<long>(styles.shared.size());
      items += SharedItem(cell->text, sst.prefix);
    }
    std::vector<workbook::Splice> splices;
    const long added = static_cast<long>(texts.size());
    const std::string total = std::to_string(sst.count + added);
    const std::string unique = std::to_string(sst.children + added);
    const bool hasCount = sst.hasCount, hasUnique = sst.hasUniqueCount;
    if (!sst.empty && (hasCount || hasUnique)) {
      splices.push_back({sst.startOffset, sst.startLength, [=](std::string_view tag) {
                           std::string edited(tag);
                           if (hasCount) {
                             edited = workbook::SetTagAttribute(edited, "count", "", total);
                           }
                           if (hasUnique) {
                             edited = workbook::SetTagAttribute(edited, "uniqueCount", "", unique);
                           }
                           return edited;
                         }});
    }
    splices.push_back(AtRootEnd(sst, items));
    PutSpliced(zip, target, parts.sharedStringsPart, *existing, std::move(splices), keep);
    return;
  }

  // A new table, with its relationship and its content type.
  const std::string folder = FolderOf(parts.workbookPart);
  std::string name = "sharedStrings.xml";
  for (int n = 2; zip.Find((folder.empty() ? "" : folder + "/") + name); ++n) {
    name = "sharedStrings" + std::to_string(n) + ".xml";
  }
  const std::string part = (folder.empty() ? "" : folder + "/") + name;
  std::string table =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
      "<sst xmlns=\"" + std::string(parts.strict ? kMainStrict : kMain) + "\" count=\"" +
      std::to_string(texts.size()) + "\" uniqueCount=\"" + std::to_string(texts.size()) + "\">";
  for (const WorkbookCell* cell : texts) {
    styles.shared[cell->column] = static_cast<long>(styles.shared.size());
    table += SharedItem(cell->text, "");
  }
  table += "</sst>";
  zip.PutText(part, std::move(table));

  const auto relsIndex = zip.Find(parts.relsPart);
  RootReader rels;
  rels.ParseEntry(zip, *relsIndex, kSmallPart, parts.relsPart);
  std::string id = "rIdQ1";
  for (int n = 2; std::find(parts.relIds.begin(), parts.relIds.end(), id) != parts.relIds.end();
       ++n) {
    id = "rIdQ" + std::to_string(n);
  }
  const std::string relation = "<" + Prefixed(rels.prefix, "Relationship") + " Id=\"" + id +
                               "\" Type=\"" + std::string(parts.strict ? kRelStrict : kRel) +
                               "/sharedStrings\" Target=\"" + name + "\"/>";
  PutSpliced(zip, target, parts.relsPart, *relsIndex, {AtRootEnd(rels, relation)}, keep);

  if (const auto typesIndex = zip.Find("[Content_Types].xml")) {
    RootReader types;
    types.ParseEntry(zip, *typesIndex, kSmallPart, "[Content_Types].xml");
    const std::string override = "<" + Prefixed(types.prefix, "Override") + " PartName=\"/" + part +
                                 "\" ContentType=\"" + std::string(kSharedStringsType) + "\"/>";
    PutSpliced(zip, target, "[Content_Types].xml", *typesIndex, {AtRootEnd(types, override)}, keep);
  }
}

class XlsxFormat final : public WorkbookFormat {
 public:
  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<WorkbookCell>& row) const override {
    StyleIndexes styles = NewStyleIndexes();
    std::string sharedItems;
    for (const auto& cell : row) {
      if (cell.type == CellType::Text && HoldsEscape(cell.text)) {
        styles.shared[cell.column] = static_cast<long>(styles.shared.size());
        sharedItems += SharedItem(cell.text, "");
      }
    }
    const bool shared = !styles.shared.empty();
    auto zip = workbook::ZipArchive::Create(target);
    zip.PutText("[Content_Types].xml",
                std::string(kXmlHead) +
                    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                    "<Default Extension=\"rels\" "
                    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                    "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                    "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>" +
                    (shared ? "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" +
                                  std::string(kSharedStringsType) + "\"/>"
                            : std::string()) +
                    "</Types>");
    zip.PutText("_rels/.rels",
                std::string(kXmlHead) + "<Relationships xmlns=\"" + std::string(kPackageRel) +
                    "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRel) +
                    "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    zip.PutText("xl/workbook.xml",
                std::string(kXmlHead) + "<workbook xmlns=\"" + std::string(kMain) +
                    "\" xmlns:r=\"" + std::string(kRel) +
                    "\"><bookViews><workbookView activeTab=\"0\"/></bookViews>"
                    "<sheets><sheet name=\"vaga\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
                    // As every append would ask (the next ones then leave
                    // workbook.xml alone).
                    "<calcPr fullCalcOnLoad=\"1\"/>"
                    "</workbook>");
    zip.PutText("xl/_rels/workbook.xml.rels",
                std::string(kXmlHead) + "<Relationships xmlns=\"" + std::string(kPackageRel) +
                    "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRel) +
                    "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                    "<Relationship Id=\"rId2\" Type=\"" +
                    std::string(kRel) + "/styles\" Target=\"styles.xml\"/>" +
                    (shared ? "<Relationship Id=\"rId3\" Type=\"" + std::string(kRel) +
                                  "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
                            : std::string()) +
                    "</Relationships>");
    zip.PutText("xl/styles.xml", NewStyles());
    if (shared) {
      const std::string count = std::to_string(styles.shared.size());
      zip.PutText("xl/sharedStrings.xml",
                  std::string(kXmlHead) + "<sst xmlns=\"" + std::string(kMain) + "\" count=\"" +
                      count + "\" uniqueCount=\"" + count + "\">" + sharedItems + "</sst>");
    }
    zip.PutText("xl/worksheets/sheet1.xml", NewSheet(header, row, styles));
    zip.Close();
    PrepareInPlace(files, target);
  }

  void Append(FileSystem& files, const std::filesystem::path& source,
              const std::filesystem::path& target,
              const std::vector<WorkbookCell>& row) const override {
    Rewrite(source, target, row);
    PrepareInPlace(files, target);
  }

  // An append that writes only the new row, the end of the sheet part and
  // the zip's directory: possible when the sheet part ends the file with a
  // flush point recorded by an earlier append of ours (zip_tail.h), and the
  // row changes nothing else (the full calculation is asked for already, no
  // table or defined name ends at the last row, the date styles are there).
  // Anything else is left to the full rewrite, which prepares the file for
  // the next in-place append.
  bool AppendInPlace(const InPlaceAppend& target,
                     const std::vector<WorkbookCell>& row) const override {
    if (std::any_of(row.begin(), row.end(), [](const WorkbookCell& cell) {
          return cell.type == CellType::Text && HoldsEscape(cell.text);
        })) {
      return false;  // the shared string table changes too
    }
    StyleIndexes styles;
    std::int64_t lastRow = 0;
    std::string prefix;
    {
      const auto file = target.files.OpenExisting(target.file);
      const auto directory = workbook::ReadZipDirectory(*file);
      if (!directory) {
        return false;  // the full rewrite says why
      }
      const DirectoryParts zip(*file, *directory);
      std::optional<SheetParts> found;
      try {
        found.emplace(FindSheetParts(zip));
      } catch (const WorkbookReadError&) {
        return false;
      }
      const SheetParts& parts = *found;
      const std::string& sheetPart = parts.sheetPart;
      const WorkbookReader& book = *parts.book;
      const std::string sheetName =
          parts.active < book.sheetNames.size() ? book.sheetNames[parts.active] : "";
      if (!book.sawCalcPr || (book.fullCalcOnLoad != "1" && book.fullCalcOnLoad != "true")) {
        return false;
      }
      const auto tail = workbook::FindZipTail(*file, *directory, sheetPart, kMaxInPlaceTail);
      if (!tail || !ParseInPlaceNote(tail->note, lastRow, prefix) ||
          !tail->tail.starts_with("</" + Prefixed(prefix, "sheetData"))) {
        return false;
      }
      const std::int64_t newRow = lastRow + 1;
      if (newRow > workbook::kMaxSheetRows) {
        return false;  // the full rewrite refuses it
      }
      for (const auto& name : book.definedNames) {
        if (GrownName(name.text, sheetName, lastRow, newRow)) {
          return false;
        }
      }
      try {
        if (TablesGrow(zip, sheetPart, lastRow, newRow)) {
          return false;
        }
      } catch (const WorkbookReadError&) {
        return false;
      }
      if (std::any_of(row.begin(), row.end(), [](const WorkbookCell& cell) {
            return cell.type == CellType::Date || cell.type == CellType::Time ||
                   cell.type == CellType::DateTime;
          })) {
        if (parts.stylesPart.empty() || !zip.Resolve(parts.stylesPart)) {
          return false;
        }
        StylesScanner scan;
        try {
          zip.Parse(parts.stylesPart, scan);
        } catch (const WorkbookReadError&) {
          return false;
        }
        bool changed = false;
        if (!scan.sawCellXfs) {
          return false;
        }
        styles = AddDateStyles(nullptr, 0, scan, row, nullptr, changed);
        if (changed) {
          return false;
        }
      }
      std::string newTail = tail->tail;
      if (!GrowTailFilter(newTail, prefix, lastRow, newRow)) {
        return false;
      }
      // The dimension, written with room for any range, grows in its place.
      std::optional<std::string> dimension;
      if (tail->slotOffset != 0) {
        // Its blanks may be tabs (they keep its CRC-32).
        std::string blanked = tail->slot;
        std::replace(blanked.begin(), blanked.end(), '\t', ' ');
        const std::string_view slot = blanked;
        const auto space = slot.find(' '), ref = slot.find(" ref=\"");
        const auto close = ref == std::string_view::npos ? ref : slot.find('"', ref + 6);
        if (!slot.starts_with("<") || close == std::string_view::npos) {
          return false;
        }
        const std::string_view oldRef = slot.substr(ref + 6, close - ref - 6);
        const int lastColumn = std::max(LastColumnOf(oldRef), LastColumn(row));
        dimension = DimensionSlot(
            slot.substr(1, space - 1),
            FirstCellOf(oldRef) + ":" + workbook::ColumnName(lastColumn) + std::to_string(newRow));
        if (dimension->empty()) {
          return false;
        }
      }
      try {
        workbook::AppendAtFlushPoint(target.files, target.file, *file, *directory, *tail,
                                     RowXml(newRow, row, styles, prefix), newTail,
                                     InPlaceNote(newRow, prefix), dimension);
      } catch (const WorkbookWriteError&) {
        // Refused before anything was written (a part that would outgrow
        // the zip format without zip64): the full rewrite can do it.
        return false;
      }
    }
    return true;
  }

 private:
  // The largest end of a sheet (after its rows) that an in-place append
  // compresses again each time; a sheet with more gets the full rewrite.
  static constexpr std::uint64_t kMaxInPlaceTail = std::uint64_t{4} << 20;

  // <dimension ref="..."/> with room for the largest range ("A1:XFD1048576"
  // from any first cell): blanks before "/>", at least 48 of them, which an
  // in-place append turns into spaces or tabs so that the slot keeps its
  // CRC-32 (zip_tail.h). Empty when `ref` does not fit.
  static std::string DimensionSlot(std::string_view name, std::string_view ref) {
    constexpr std::size_t kRoom = 24 + 48;
    std::string tag = "<" + std::string(name) + " ref=\"" + Escaped(ref) + "\"";
    const std::size_t width = 1 + name.size() + 8 + kRoom + 2;
    if (tag.size() + 2 > width) {
      return {};
    }
    tag.append(width - tag.size() - 2, ' ');
    return tag + "/>";
  }

  // The note beside the flush point: the last row and the sheet's prefix.
  static std::string InPlaceNote(std::int64_t lastRow, std::string_view prefix) {
    return "r=" + std::to_string(lastRow) + ";p=" + std::string(prefix);
  }
  static bool ParseInPlaceNote(std::string_view note, std::int64_t& lastRow, std::string& prefix) {
    const auto semicolon = note.find(';');
    if (!note.starts_with("r=") || semicolon == std::string_view::npos ||
        note.substr(semicolon, 3) != ";p=") {
      return false;
    }
    const std::string_view number = note.substr(2, semicolon - 2);
    const auto result = std::from_chars(number.data(), number.data() + number.size(), lastRow);
    if (result.ec != std::errc() || result.ptr != number.data() + number.size() || lastRow < 1) {
      return false;
    }
    prefix = std::string(note.substr(semicolon + 3));
    return true;
  }

  // Whether a table of the sheet ends at the last row (it grows with it).
  static bool TablesGrow(const PartSource& zip, const std::string& sheetPart, std::int64_t lastRow,
                         std::int64_t newRow) {
    if (!zip.Resolve(RelsPartOf(sheetPart))) {
      return false;
    }
    RelsReader rels;
    zip.Parse(RelsPartOf(sheetPart), rels);
    for (const auto& rel : rels.rels) {
      if (rel.external || !TypeEndsWith(rel.type, "/table")) {
        continue;
      }
      const std::string tablePart = ResolvePart(FolderOf(sheetPart), rel.target);
      if (!zip.Resolve(tablePart)) {
        continue;
      }
      TableReader table;
      zip.Parse(tablePart, table);
      if (!table.totalsRow && GrownArea(table.ref, lastRow, newRow)) {
        return true;
      }
    }
    return false;
  }

  // The sheet's own filter, after the rows: grown in `tail` when it ends at
  // the last row. False when the end of the sheet cannot be read that way.
  static bool GrowTailFilter(std::string& tail, const std::string& prefix, std::int64_t lastRow,
                             std::int64_t newRow) {
    const std::string open = "<" + Prefixed(prefix, "autoFilter");
    const auto at = tail.find(open);
    if (at == std::string::npos) {
      return tail.find("autoFilter") == std::string::npos;
    }
    const auto end = tail.find('>', at);
    if (end == std::string::npos || tail.find(open, end) != std::string::npos ||
        tail.find("<!--") != std::string::npos || tail.find("<![CDATA[") != std::string::npos) {
      return false;
    }
    const std::string_view tag = std::string_view(tail).substr(at, end + 1 - at);
    const auto ref = tag.find(" ref=\"");
    if (ref == std::string_view::npos) {
      return true;
    }
    const auto close = tag.find('"', ref + 6);
    if (close == std::string_view::npos) {
      return false;
    }
    if (const auto grown = GrownArea(tag.substr(ref + 6, close - ref - 6), lastRow, newRow)) {
      tail.replace(at, tag.size(), workbook::SetTagAttribute(tag, "ref", "", *grown));
    }
    return true;
  }

  // After a full rewrite into `target`: the sheet part moved to the end of
  // the file, deflated again with a flush point just before the end of its
  // rows, and its <dimension> written with room in a slot of its own, so
  // that in-place appends keep it right. When that
  // cannot be done the rewrite stands as it is, and the next append is a
  // full rewrite again.
  static void PrepareInPlace(FileSystem& files, const std::filesystem::path& target) {
    const std::filesystem::path scratch = target.string() + ".layout";
    try {
      std::string sheetPart;
      SheetScanner sheet;
      std::uint64_t size = 0;
      {
        const auto zip = workbook::ZipArchive::Open(target, true);
        const SheetParts parts = FindSheetParts(ArchiveParts(zip));
        sheetPart = parts.sheetPart;
        const auto sheetIndex = zip.Find(sheetPart);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (!sheetIndex || zip_stat_index(zip.Get(), *sheetIndex, 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
          return;
        }
        size = stat.size;
        sheet.ParseEntry(zip, *sheetIndex, kSheetPart, sheetPart);
      }
      if (!sheet.sawSheetData || sheet.sheetDataEmpty || !sheet.sheetDataClosed ||
          sheet.lastRow < 1 || size - sheet.sheetDataEnd > kMaxInPlaceTail) {
        return;
      }
      std::vector<workbook::ZipCut> cuts;
      std::optional<workbook::ZipSlot> slot;
      if (sheet.sawDimension) {
        const std::string dimension =
            DimensionSlot(Prefixed(sheet.dimensionPrefix, "dimension"), sheet.dimensionRef);
        cuts.push_back({sheet.dimensionOffset, sheet.dimensionLength});
        if (!dimension.empty()) {
          slot = workbook::ZipSlot{sheet.dimensionOffset, dimension};
        }
      }
      workbook::RewriteWithFlushPoint(files, target, scratch, sheetPart, sheet.sheetDataEnd, cuts,
                                      InPlaceNote(sheet.lastRow, sheet.prefix),
                                      workbook::DeflateLevelFor(size), slot);
      files.Rename(scratch, target);
    } catch (const std::exception&) {
      try {
        files.Remove(scratch);
      } catch (const FileError&) {
        // Removed as a leftover by the next append.
      }
    }
  }

  // The full rewrite: the file copied with the row and what grows with it.
  static void Rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::vector<WorkbookCell>& row) {
    auto zip = workbook::ZipArchive::CopyAndOpen(source, target);

    const SheetParts parts = FindSheetParts(ArchiveParts(zip));
    const std::string& workbookPart = parts.workbookPart;
    const std::optional<zip_uint64_t> workbookIndex = zip.Find(workbookPart);
    const WorkbookReader& book = *parts.book;
    const std::size_t active = parts.active;
    const std::string& sheetPart = parts.sheetPart;
    const std::string& stylesPart = parts.stylesPart;
    const std::optional<zip_uint64_t> sheetIndex = zip.Find(sheetPart);

    // Styles for the date and time cells, reused when the file has them.
    StyleIndexes styles;
    std::optional<workbook::DeflatedPart> stylesOut;
    const bool needsStyles = std::any_of(row.begin(), row.end(), [](const WorkbookCell& cell) {
      return cell.type == CellType::Date || cell.type == CellType::Time ||
             cell.type == CellType::DateTime;
    });
    std::optional<zip_uint64_t> stylesIndex;
    if (needsStyles && !stylesPart.empty()) {
      stylesIndex = zip.Find(stylesPart);
    }
    if (stylesIndex) {
      StylesScanner scan;
      scan.ParseEntry(zip, *stylesIndex, kSmallPart, stylesPart);
      if (scan.sawCellXfs) {
        stylesOut.emplace(target, ".styles");
        bool changed = false;
        styles = AddDateStyles(&zip, *stylesIndex, scan, row, &*stylesOut, changed);
        if (!changed) {
          stylesOut.reset();  // the file has them all: styles.xml stays as it is
        }
      }
    }
    std::deque<workbook::DeflatedPart> sharedParts;  // live until Close
    AddSharedStrings(zip, target, parts, row, styles, sharedParts);

    // A big sheet: its rows are checked by several parsers at once, then the
    // part is copied with the new row.
    zip_stat_t sheetStat;
    zip_stat_init(&sheetStat);
    if (zip_stat_index(zip.Get(), *sheetIndex, 0, &sheetStat) != 0 ||
        (sheetStat.valid & ZIP_STAT_SIZE) == 0) {
      sheetStat.size = 0;
    }
    if (sheetStat.size > (std::uint64_t{8} << 20)) {
      ParallelSheetScan scan(sheetPart);
      if (const auto layout = scan.Run(zip, *sheetIndex, kSheetPart)) {
        const std::int64_t rowNumber = std::max<std::int64_t>(layout->lastRow, 1) + 1;
        if (rowNumber > workbook::kMaxSheetRows) {
          throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                                   " vrstic)");
        }
        std::vector<workbook::Splice> splices;
        if (layout->sawDimension) {
          const int lastColumn = std::max(LastColumnOf(layout->dimensionRef), LastColumn(row));
          const std::string ref = FirstCellOf(layout->dimensionRef) + ":" +
                                  workbook::ColumnName(lastColumn) + std::to_string(rowNumber);
          const std::string tag = "<" + Prefixed(layout->dimensionPrefix, "dimension") + " ref=\"" +
                                  Escaped(ref) + "\"/>";
          splices.push_back({layout->dimensionOffset, layout->dimensionLength,
                             [tag](std::string_view) { return tag; }});
        }
        const std::string rowXml = RowXml(rowNumber, row, styles, layout->prefix);
        splices.push_back({layout->sheetDataEnd, 0, [rowXml](std::string_view) { return rowXml; }});
        if (layout->sawAutoFilter) {
          const auto grown = GrownArea(layout->autoFilterRef, layout->lastRow, rowNumber);
          if (grown) {
            splices.push_back(
                {layout->autoFilterOffset, layout->autoFilterLength, [grown](std::string_view tag) {
                   return workbook::SetTagAttribute(tag, "ref", "", *grown);
                 }});
          }
        }
        workbook::DeflatedPart out(target, ".sheet", workbook::DeflateLevelFor(sheetStat.size));
        {
          workbook::BackgroundDeflate writer(out);
          workbook::CopyWithSplices(
              [&](const workbook::ByteSink& sink) {
                zip.StreamAhead(*sheetIndex, kSheetPart, sink);
              },
              std::move(splices),
              [&](const char* data, std::size_t size) { writer.Write(data, size); });
          writer.Finish(true);
        }
        zip.PutDeflated(sheetPart, {&out});
        if (stylesOut) {
          zip.PutDeflated(stylesPart, {&*stylesOut});
        }
        std::deque<workbook::DeflatedPart> grownParts;
        GrowDataRanges(zip, target, workbookPart, *workbookIndex, book, active, sheetPart,
                       layout->lastRow, rowNumber, grownParts);
        zip.Close();
        return;
      }
    }

    // The sheet, in one pass: what expat has parsed is deflated at once,
    // with the new row put in before </sheetData>. The dimension near the top
    // can only be written once the last row is known, so the new part is
    // deflated in three pieces that follow each other in the entry: up to
    // the dimension, the new dimension, and the rest.
    SheetScanner sheet;
    const int level = workbook::DeflateLevelFor(sheetStat.size);
    workbook::DeflatedPart head(target, ".sheet1", level), dimension(target, ".sheet2", level),
        rest(target, ".sheet3", level);
    workbook::BackgroundDeflate restWriter(rest);
    bool inHead = true;
    const auto write = [&](const char* data, std::size_t size) {
      if (inHead) {
        head.Write(data, size);
      } else {
        restWriter.Write(data, size);
      }
    };
    std::string hold;             // bytes received and not yet written
    std::uint64_t holdStart = 0;  // offset of hold[0] in the part
    bool dimensionDone = false, rowDone = false, autoFilterDone = false;
    std::int64_t newRow = 0;
    const auto writeUpTo = [&](std::uint64_t offset) {
      const auto count = static_cast<std::size_t>(offset - holdStart);
      write(hold.data(), count);
      hold.erase(0, count);
      holdStart = offset;
    };
    const auto skipUpTo = [&](std::uint64_t offset) {
      hold.erase(0, static_cast<std::size_t>(offset - holdStart));
      holdStart = offset;
    };
    const auto advance = [&](std::uint64_t watermark) {
      const std::uint64_t received = holdStart + hold.size();
      if (!dimensionDone && sheet.sawDimension &&
          sheet.dimensionOffset + sheet.dimensionLength <= received) {
        writeUpTo(sheet.dimensionOffset);
        skipUpTo(sheet.dimensionOffset + sheet.dimensionLength);
        inHead = false;
        dimensionDone = true;
      }
      if (!rowDone && sheet.sheetDataClosed) {
        const std::uint64_t at = sheet.sheetDataEmpty ? sheet.sheetDataOffset : sheet.sheetDataEnd;
        const std::uint64_t length = sheet.sheetDataEmpty ? sheet.sheetDataLength : 0;
        if (at + length <= received) {
          newRow = std::max<std::int64_t>(sheet.lastRow, 1) + 1;
          if (newRow > workbook::kMaxSheetRows) {
            throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                                     " vrstic)");
          }
          std::string insert = RowXml(newRow, row, styles, sheet.prefix);
          if (sheet.sheetDataEmpty) {
            const std::string name = Prefixed(sheet.prefix, "sheetData");
            insert = "<" + name + ">" + insert + "</" + name + ">";
          }
          writeUpTo(at);
          skipUpTo(at + length);
          write(insert.data(), insert.size());
          rowDone = true;
        }
      }
      // The sheet's filter comes after the rows: the new row is known by then.
      if (rowDone && !autoFilterDone && sheet.sawAutoFilter &&
          sheet.autoFilterOffset + sheet.autoFilterLength <= received) {
        writeUpTo(sheet.autoFilterOffset);
        std::string tag = hold.substr(0, static_cast<std::size_t>(sheet.autoFilterLength));
        skipUpTo(sheet.autoFilterOffset + sheet.autoFilterLength);
        if (const auto grown = GrownArea(sheet.autoFilterRef, sheet.lastRow, newRow)) {
          tag = workbook::SetTagAttribute(tag, "ref", "", *grown);
        }
        write(tag.data(), tag.size());
        autoFilterDone = true;
      }
      if (watermark > holdStart) {
        writeUpTo(std::min(watermark, received));
      }
    };
    zip.StreamAhead(*sheetIndex, kSheetPart, [&](const char* data, std::size_t size) {
      hold.append(data, size);
      sheet.FeedChunk(data, size, sheetPart);
      advance(sheet.Watermark());
    });
    sheet.FeedEnd(sheetPart);
    if (!sheet.sawSheetData) {
      throw WorkbookReadError("list nima podatkov (sheetData)");
    }
    advance(holdStart + hold.size());
    if (!rowDone) {
      throw WorkbookReadError("list nima podatkov (sheetData)");
    }
    if (sheet.sawDimension) {
      const int lastColumn = std::max(LastColumnOf(sheet.dimensionRef), LastColumn(row));
      const std::string ref = FirstCellOf(sheet.dimensionRef) + ":" +
                              workbook::ColumnName(lastColumn) + std::to_string(newRow);
      const std::string tag =
          "<" + Prefixed(sheet.dimensionPrefix, "dimension") + " ref=\"" + Escaped(ref) + "\"/>";
      dimension.Write(tag.data(), tag.size());
    }
    head.Finish(false);
    dimension.Finish(false);
    restWriter.Finish(true);
    zip.PutDeflated(sheetPart, {&head, &dimension, &rest});
    if (stylesOut) {
      zip.PutDeflated(stylesPart, {&*stylesOut});
    }
    std::deque<workbook::DeflatedPart> grownParts;
    GrowDataRanges(zip, target, workbookPart, *workbookIndex, book, active, sheetPart,
                   sheet.lastRow, newRow, grownParts);
    zip.Close();
  }

  // After the row went into `sheetPart` (whose last occupied row was
  // `lastRow`, the new one `newRow`): the ranges that end at the last row
  // grow by the new row, as they do when a person types below them (the
  // sheet's tables and their filters, defined names over the sheet), and
  // workbook.xml asks for a full calculation on the next load, so that
  // totals over the data are not shown with their old cached results.
  // Parts that need no change stay as they are.
  static void GrowDataRanges(workbook::ZipArchive& zip, const std::filesystem::path& target,
                             const std::string& workbookPart, zip_uint64_t workbookIndex,
                             const WorkbookReader& book, std::size_t active,
                             const std::string& sheetPart, std::int64_t lastRow,
                             std::int64_t newRow, std::deque<workbook::DeflatedPart>& keep) {
    const std::string sheetName = active < book.sheetNames.size() ? book.sheetNames[active] : "";
    std::vector<workbook::Splice> splices;
    if (!book.sawCalcPr) {
      const std::string tag = "<" + Prefixed(book.prefix, "calcPr") + " fullCalcOnLoad=\"1\"/>";
      splices.push_back({book.calcPrAt, 0, [tag](std::string_view) { return tag; }});
    } else if (book.fullCalcOnLoad != "1" && book.fullCalcOnLoad != "true") {
      splices.push_back({book.calcPrOffset, book.calcPrLength, [](std::string_view tag) {
                           return workbook::SetTagAttribute(tag, "fullCalcOnLoad", "", "1");
                         }});
    }
    for (const auto& name : book.definedNames) {
      if (const auto grown = GrownName(name.text, sheetName, lastRow, newRow)) {
        const std::string text = Escaped(*grown);
        splices.push_back({name.offset, name.length, [text](std::string_view) { return text; }});
      }
    }
    if (!splices.empty()) {
      std::sort(splices.begin(), splices.end(),
                [](const auto& a, const auto& b) { return a.offset < b.offset; });
      PutEdited(zip, target, workbookPart, workbookIndex, std::move(splices), keep);
    }

    // The sheet's tables.
    const auto sheetRels = zip.Find(RelsPartOf(sheetPart));
    if (!sheetRels) {
      return;
    }
    RelsReader rels;
    rels.ParseEntry(zip, *sheetRels, kSmallPart, RelsPartOf(sheetPart));
    for (const auto& rel : rels.rels) {
      if (rel.external || !TypeEndsWith(rel.type, "/table")) {
        continue;
      }
      const std::string tablePart = ResolvePart(FolderOf(sheetPart), rel.target);
      const auto tableIndex = zip.Find(tablePart);
      if (!tableIndex) {
        continue;
      }
      TableReader table;
      table.ParseEntry(zip, *tableIndex, kSmallPart, tablePart);
      const auto grown = table.totalsRow ? std::nullopt : GrownArea(table.ref, lastRow, newRow);
      if (!grown) {
        continue;  // a table that does not end at the last row, or ends with its totals
      }
      std::vector<workbook::Splice> tableSplices{
          {table.tableOffset, table.tableLength, [grown](std::string_view tag) {
             return workbook::SetTagAttribute(tag, "ref", "", *grown);
           }}};
      if (table.sawAutoFilter) {
        if (const auto filter = GrownArea(table.autoFilterRef, lastRow, newRow)) {
          tableSplices.push_back(
              {table.autoFilterOffset, table.autoFilterLength, [filter](std::string_view tag) {
                 return workbook::SetTagAttribute(tag, "ref", "", *filter);
               }});
        }
      }
      PutEdited(zip, target, tablePart, *tableIndex, std::move(tableSplices), keep);
    }
  }

  // Puts part `name` (entry `index`) again with `splices` applied, deflated
  // into a scratch file that `keep` holds until the archive is closed.
  static void PutEdited(workbook::ZipArchive& zip, const std::filesystem::path& target,
                        const std::string& name, zip_uint64_t index,
                        std::vector<workbook::Splice> splices,
                        std::deque<workbook::DeflatedPart>& keep) {
    workbook::DeflatedPart& out = keep.emplace_back(target, ".part" + std::to_string(keep.size()));
    workbook::CopyWithSplices(workbook::EntrySource(zip, index, kSmallPart), std::move(splices),
                              [&](const char* data, std::size_t size) { out.Write(data, size); });
    out.Finish();
    zip.PutDeflated(name, {&out});
  }

 private:
  // Finds or adds one cell format per date/time type the row needs and writes
  // styles.xml with the additions to `out`.
  static StyleIndexes AddDateStyles(const workbook::ZipArchive* zip, zip_uint64_t index,
                                    const StylesScanner& scan, const std::vector<WorkbookCell>& row,
                                    workbook::DeflatedPart* out, bool& changed) {
    std::map<long, std::string> numFmts = scan.numFmts;
    std::string addedFmts, addedXfs;
    long nextFmt = 164;
    for (const auto& [id, code] : numFmts) {
      nextFmt = std::max(nextFmt, id + 1);
    }
    long xfCount = static_cast<long>(scan.xfs.size());
    const std::string p = scan.prefix;
    const auto find = [&](std::string_view code) -> int {
      long fmtId = -1;
      const std::string meaning = workbook::FormatMeaning(code);
      for (const auto& [id, existing] : numFmts) {
        if (workbook::FormatMeaning(existing) == meaning) {
          fmtId = id;
          break;
        }
      }
      if (fmtId < 0) {
        fmtId = nextFmt++;
        numFmts[fmtId] = std::string(code);
        addedFmts += "<" + Prefixed(p, "numFmt") + " numFmtId=\"" + std::to_string(fmtId) +
                     "\" formatCode=\"" + Escaped(code) + "\"/>";
      } else {
        for (std::size_t i = 0; i < scan.xfs.size(); ++i) {
          const Xf& xf = scan.xfs[i];
          if (xf.numFmtId == fmtId && xf.fontId == 0 && xf.fillId == 0 && xf.borderId == 0 &&
              xf.xfId == 0 && !xf.hasChildren) {
            return static_cast<int>(i);
          }
        }
      }
      addedXfs +=
          "<" + Prefixed(p, "xf") + " numFmtId=\"" + std::to_string(fmtId) +
          "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>";
      return static_cast<int>(xfCount++);
    };
    StyleIndexes styles;
    for (const auto& cell : row) {
      if (cell.type == CellType::Date && styles.date == 0) {
        styles.date = find(workbook::kDateCode);
      } else if (cell.type == CellType::Time && styles.time == 0) {
        styles.time = find(workbook::kTimeCode);
      } else if (cell.type == CellType::DateTime && styles.dateTime == 0) {
        styles.dateTime = find(workbook::kDateTimeCode);
      }
    }
    std::vector<workbook::Splice> splices;
    const std::string fmtCount = std::to_string(numFmts.size());
    if (!addedFmts.empty()) {
      const std::string name = Prefixed(p, "numFmts");
      if (!scan.sawNumFmts) {
        const std::string block =
            "<" + name + " count=\"" + fmtCount + "\">" + addedFmts + "</" + name + ">";
        splices.push_back({scan.sheetStartEnd, 0, [block](std::string_view) { return block; }});
      } else if (scan.numFmtsEmpty) {
        splices.push_back({scan.numFmtsOffset, scan.numFmtsLength, [=](std::string_view tag) {
                             std::string open =
                                 workbook::SetTagAttribute(tag, "count", "", fmtCount);
                             open.erase(open.size() - 2);  // "/>"
                             while (!open.empty() && open.back() == ' ') {
                               open.pop_back();
                             }
                             return open + ">" + addedFmts + "</" + name + ">";
                           }});
      } else {
        splices.push_back({scan.numFmtsOffset, scan.numFmtsLength, [=](std::string_view tag) {
                             return workbook::SetTagAttribute(tag, "count", "", fmtCount);
                           }});
        splices.push_back(
            {scan.numFmtsEnd, 0, [addedFmts](std::string_view) { return addedFmts; }});
      }
    }
    if (!addedXfs.empty()) {
      const std::string count = std::to_string(xfCount);
      const std::string name = Prefixed(p, "cellXfs");
      if (scan.cellXfsEmpty) {
        splices.push_back({scan.cellXfsOffset, scan.cellXfsLength, [=](std::string_view tag) {
                             std::string open = workbook::SetTagAttribute(tag, "count", "", count);
                             open.erase(open.size() - 2);
                             while (!open.empty() && open.back() == ' ') {
                               open.pop_back();
                             }
                             return open + ">" + addedXfs + "</" + name + ">";
                           }});
      } else {
        splices.push_back({scan.cellXfsOffset, scan.cellXfsLength, [=](std::string_view tag) {
                             return workbook::SetTagAttribute(tag, "count", "", count);
                           }});
        splices.push_back({scan.cellXfsEnd, 0, [addedXfs](std::string_view) { return addedXfs; }});
      }
    }
    changed = !splices.empty();
    if (!changed || out == nullptr || zip == nullptr) {
      return styles;
    }
    std::sort(splices.begin(), splices.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    workbook::CopyWithSplices(workbook::EntrySource(*zip, index, kSmallPart), std::move(splices),
                              [&](const char* data, std::size_t size) { out->Write(data, size); });
    out->Finish();
    return styles;
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeXlsxFormat() {
  return std::make_unique<XlsxFormat>();
}

}  // namespace quorin
