// The sheet part of an .xlsx workbook scanned for an append: cell
// references, the tables on the sheet, the last occupied row and where the
// new row goes, read in one pass or in parallel over a large part. Scanners
// belong to the one call that made them.
#pragma once

#include <zip.h>

#include <charconv>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cells/cell_text.h"
#include "cells/number_format.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xlsx/xlsx_package.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::xlsx {

// ---- cell references ------------------------------------------------------------

// A cell reference such as "$A$1", split; row 0 when it has no row ("A").
struct CellRef {
  std::string column;  // with its "$", if any
  bool absoluteRow = false;
  std::int64_t row = 0;
};

std::optional<CellRef> ParseCellRef(std::string_view text);

// An area "A1:C10" whose last row is `lastRow`, with that row made `newRow`;
// nothing for any other text (one cell, whole columns, another last row).
std::optional<std::string> GrownArea(std::string_view area, std::int64_t lastRow,
                                     std::int64_t newRow);

// A defined name's formula "Sheet!$A$1:$C$10" (or "'My sheet'!...") over
// an area of `sheet` that ends at `lastRow`, grown to `newRow`.
std::optional<std::string> GrownName(std::string_view formula, std::string_view sheet,
                                     std::int64_t lastRow, std::int64_t newRow);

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

std::int64_t ParseRowNumber(const char* text);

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
int LastColumnOf(std::string_view ref);

std::string FirstCellOf(std::string_view ref);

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

bool EndsName(char c);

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
  // `also`, when given, gets every byte of the part as it streams by.
  std::optional<SheetLayout> Run(const workbook::ZipArchive& zip, zip_uint64_t index,
                                 std::uint64_t maxBytes, const workbook::ByteSink* also = nullptr) {
    bool unsure = false;
    try {
      zip.StreamAhead(index, maxBytes, [&](const char* data, std::size_t size) {
        if (also != nullptr) {
          (*also)(data, size);
        }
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
  // Pieces parsed at once: at least 6, else one for each processor
  // (parsing the pieces is the slow part of the scan).
  static std::size_t InFlight() {
    return std::max<std::size_t>(6, std::thread::hardware_concurrency());
  }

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
    if (pending_.size() >= InFlight()) {
      Drain(InFlight() - 1);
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

}  // namespace quorin::xlsx
