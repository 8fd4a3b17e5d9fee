// The sheet part of an .xlsx workbook scanned for an append: cell
// references, the tables on the sheet, the last occupied row and where the
// new row goes, read in one pass or in parallel over a large part. Scanners
// belong to the one call that made them.
#pragma once

#include <zip.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A row element counts as occupied when it holds a cell with a value (an
// element in the cell: <v>, <f>, <is>) or, but for padding, a formatted
// cell or a row format; an empty row element (a row height, say) does not.
// Padding is a run of rows without values (formatted, or empty row elements
// among them) that goes on, row by row, to the sheet's last row: what a
// spreadsheet program writes under its column formats (Gnumeric for a sheet
// of more than 65,536 rows). New rows go below the data and the padding is
// left out; formatted rows of a run that stops short of the sheet's end (a
// person's own) are occupied, and a row with a value ends the run.
class SheetScanner final : public workbook::XmlStream {
 public:
  SheetScanner() {
    ReportDepthUpTo(3);  // worksheet, sheetData, row: cells are only counted
    RefuseOtherEncodings();
  }

  std::int64_t lastRow = 0;  // highest occupied row (settled ones only, until the rows end)
  // The last run of rows without values seen so far: its rows, its last
  // formatted row (0: none), the offset of its first row's start tag and
  // whether that row was the part's first row element (0 rows: no run).
  // Padding when the run goes to the sheet's last row; its rows are then not
  // in lastRow, which holds the occupied rows above it (rowsBeforeRun: the
  // same, whatever the run is).
  std::int64_t runFirst = 0, runLast = 0, runFormattedLast = 0;
  std::uint64_t runOffset = 0;
  bool runFromStart = false;
  bool sawRow = false;
  std::int64_t rowsBeforeRun = 0;
  bool padding = false;  // the rows ended with padding, from runOffset to sheetDataEnd

  // While the rows are parsed: the offset from which the bytes may still
  // turn out to be padding (the open run, else the row being parsed); none
  // (the largest offset) when no byte parsed can.
  std::uint64_t MaybePaddingFrom() const {
    if (!inSheetData_) {
      return UINT64_MAX;
    }
    if (runFirst != 0) {
      return runOffset;
    }
    return inRow_ ? rowOffset_ : UINT64_MAX;
  }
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
      rowOffset_ = TagOffset();
      inRow_ = true;
      firstRowElement_ = !sawRow;
      sawRow = true;
      const char* customFormat = Attribute(attributes, "", "customFormat");
      rowFormatted_ = customFormat != nullptr && (std::string_view(customFormat) == "1" ||
                                                  std::string_view(customFormat) == "true");
      rowCellsBefore_ = UnreportedStarts();
      rowValuesBefore_ = NestedUnreportedStarts();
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
      inRow_ = false;
      EndRow();
    }
    if (IsMain(name.uri) && name.local == "dimension" && depth_ == 1 && TagLength() > 0) {
      // Written as <dimension ...></dimension>: replace up to the end tag.
      dimensionLength = TagOffset() + TagLength() - dimensionOffset;
    }
    if (IsMain(name.uri) && name.local == "sheetData" && depth_ == 1) {
      inSheetData_ = false;
      sheetDataClosed = true;
      rowsBeforeRun = lastRow;
      padding = runFirst != 0 && runLast == workbook::kMaxSheetRows;
      if (!padding) {
        lastRow = std::max(lastRow, runFormattedLast);
      }
      if (TagLength() == 0) {
        sheetDataEmpty = true;
      } else {
        sheetDataEnd = TagOffset();
      }
    }
  }

 private:
  void EndRow() {
    const bool values = NestedUnreportedStarts() > rowValuesBefore_;
    const bool formatted = rowFormatted_ || UnreportedStarts() > rowCellsBefore_;
    if (values) {
      SettleRun();
      lastRow = std::max(lastRow, previousRow_);
      return;
    }
    if (runFirst == 0 || previousRow_ != runLast + 1) {
      SettleRun();  // a gap: the run stops short
      runFirst = previousRow_;
      runOffset = rowOffset_;
      runFromStart = firstRowElement_;
    }
    runLast = previousRow_;
    if (formatted) {
      runFormattedLast = previousRow_;
    }
  }
  void SettleRun() {
    lastRow = std::max(lastRow, runFormattedLast);
    runFirst = runLast = runFormattedLast = 0;
  }

  int depth_ = 0;
  bool inSheetData_ = false;
  std::int64_t previousRow_ = 0;
  std::uint64_t rowOffset_ = 0;
  bool inRow_ = false;
  bool firstRowElement_ = false;
  bool rowFormatted_ = false;
  std::uint64_t rowCellsBefore_ = 0, rowValuesBefore_ = 0;
};

// The last column of a reference such as "A1:J20" or "C3" (0 when unreadable).
int LastColumnOf(std::string_view ref);

std::string FirstCellOf(std::string_view ref);

}  // namespace quorin::xlsx
