// content.xml of an .ods workbook scanned for an append: the active table's
// runs of rows, its last occupied row, the ranges over the data and the
// date styles the file has. A scanner belongs to the one call that made it.
#pragma once

#include <zip.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cells/cell_text.h"
#include "ods/ods_names.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::ods {

// ---- content.xml ---------------------------------------------------------------

struct RowRun {
  std::uint64_t offset = 0, end = 0, startTagLength = 0;
  std::uint64_t firstRow = 0, repeat = 1;
};

struct TableScan {
  bool present = false;
  std::string name;    // table:name
  std::string prefix;  // of the table namespace on the table element
  std::uint64_t startOffset = 0, startLength = 0;
  bool empty = false;                 // <table:table .../>
  std::uint64_t lastOccupied = 0;     // 1-based, 0 for none
  std::uint64_t lastOccupiedEnd = 0;  // where the last occupied row element ends
  std::uint64_t nextRow = 1;
  std::vector<RowRun> after;        // the first unoccupied runs below lastOccupied (at most 2)
  std::uint64_t insertAt = 0;       // after the last row or column element, or the start tag
  std::string startTag, parentTag;  // raw, when the scanner keeps raw tags
};

std::uint64_t ParseRepeat(const char* text);

// A database range or a named range: its start tag and its address.
struct RangeTag {
  std::uint64_t offset = 0, length = 0;
  std::string attribute;  // table:target-range-address or table:cell-range-address
  std::string address;
};

class ContentScanner final : public workbook::XmlStream {
 public:
  // `rowsBefore`: the first table is the end of one whose rows 1..rowsBefore,
  // all of them occupied, came before it (an in-place append reads only what
  // follows the last occupied row).
  explicit ContentScanner(std::string activeName, std::uint64_t rowsBefore = 0)
      : activeName_(std::move(activeName)), rowsBefore_(rowsBefore) {
    RefuseOtherEncodings();
  }

  // Keeps the raw start tags of the root, the body and the tables and their
  // parent from `window`, the input from `*windowStart` on (the caller keeps
  // in it at least what follows the watermark before each chunk).
  void KeepRawTags(const std::string* window, const std::uint64_t* windowStart) {
    window_ = window;
    windowStart_ = windowStart;
  }
  std::string rootTag, bodyTag;

  TableScan first, named;
  bool sawStyles = false, stylesEmpty = false;
  bool stylesKnown = false;  // the automatic styles are read (or the body began without them)
  std::uint64_t stylesOffset = 0, stylesLength = 0, stylesEnd = 0;
  std::uint64_t bodyOffset = 0;
  std::set<std::string> styleNames;
  Prefixes prefixes;
  std::vector<RangeTag> ranges;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    ++depth_;
    // Most events are cells and their text: settle those first, cheaply.
    if (rowDepth_ != 0) {
      if (depth_ > rowDepth_ + 1 || rowHasContent_) {
        rowHasContent_ = true;  // text, an annotation, a frame (or known already)
        return;
      }
      if (depth_ == rowDepth_ + 1 && current_ != nullptr && nested_ == 0) {
        StartCell(name, attributes);
      }
      return;
    }
    if (depth_ == 1) {
      if (!name.Is(kOffice, "document-content")) {
        // Another vocabulary (an older office format): its styles and body
        // are not where this reader would put anything.
        throw WorkbookReadError("content.xml ni dokument OpenDocument (" + name.Qualified() + ")");
      }
      SetUpPrefixes();
      rootTag = RawTag();
      return;
    }
    if (depth_ == 2 && name.Is(kOffice, "automatic-styles")) {
      sawStyles = true;
      inStyles_ = true;
      stylesOffset = TagOffset();
      stylesLength = TagLength();
      return;
    }
    if (depth_ == 3 && inStyles_) {
      if (const char* styleName = Attribute(attributes, kStyle, "name")) {
        styleNames.insert(styleName);
      }
      return;
    }
    if (depth_ == 2 && name.Is(kOffice, "body")) {
      bodyOffset = TagOffset();
      bodyTag = RawTag();
      stylesKnown = true;
      return;
    }
    if (depth_ == 3 && bodyOffset != 0) {
      parentTag_ = RawTag();
    }
    if (name.Is(kTable, "database-range") || name.Is(kTable, "named-range")) {
      const bool database = name.local == "database-range";
      const char* address =
          Attribute(attributes, kTable, database ? "target-range-address" : "cell-range-address");
      if (address != nullptr) {
        ranges.push_back({TagOffset(), TagLength(),
                          database ? "target-range-address" : "cell-range-address", address});
      }
    }
    if (name.Is(kTable, "table")) {
      if (current_ != nullptr) {
        ++nested_;
        return;
      }
      if (depth_ != 4) {
        return;
      }
      if (bodyOffset == 0) {
        throw WorkbookReadError("content.xml nima telesa (office:body) pred tabelo");
      }
      const char* tableName = Attribute(attributes, kTable, "name");
      const bool isNamed = !activeName_.empty() && tableName != nullptr &&
                           std::string_view(tableName) == activeName_ && !named.present;
      const bool isFirst = !first.present;
      if (!isNamed && !isFirst) {
        return;
      }
      TableScan& scan = isNamed ? named : first;
      scan.present = true;
      scan.name = tableName != nullptr ? tableName : "";
      scan.prefix = std::string(name.prefix);
      scan.startOffset = TagOffset();
      scan.startLength = TagLength();
      scan.insertAt = scan.startOffset + scan.startLength;
      scan.startTag = RawTag();
      scan.parentTag = parentTag_;
      if (isFirst && rowsBefore_ > 0) {
        scan.lastOccupied = rowsBefore_;
        scan.lastOccupiedEnd = scan.insertAt;
        scan.nextRow = rowsBefore_ + 1;
      }
      current_ = &scan;
      alsoFirst_ = isNamed && isFirst;
      tableDepth_ = depth_;
      return;
    }
    if (current_ == nullptr || nested_ > 0) {
      return;
    }
    if (name.Is(kTable, "table-row") && rowDepth_ == 0) {
      rowDepth_ = depth_;
      row_ = RowRun{};
      row_.offset = TagOffset();
      row_.startTagLength = TagLength();
      row_.repeat = ParseRepeat(Attribute(attributes, kTable, "number-rows-repeated"));
      row_.firstRow = current_->nextRow;
      rowHasContent_ = false;
      rowHasFormat_ = false;
      rowFormat_.clear();
      for (int i = 0; attributes[i] != nullptr; i += 2) {
        if (!Split(attributes[i]).Is(kTable, "number-rows-repeated")) {
          rowFormat_.append(attributes[i]).append("=").append(attributes[i + 1]).append(" ");
        }
      }
      return;
    }
    if (IsColumnElement(name)) {
      columnEnd_ = TagOffset() + TagLength();
    }
  }

  void StartCell(const XmlName& name, const char** attributes) {
    if (!name.Is(kTable, "table-cell") && !name.Is(kTable, "covered-table-cell")) {
      return;
    }
    rowFormat_ += "|";
    for (int i = 0; attributes[i] != nullptr; i += 2) {
      const XmlName attribute = Split(attributes[i]);
      if (attribute.Is(kTable, "number-columns-repeated")) {
        rowFormat_.append(attributes[i + 1]).append("x");
        continue;
      }
      if (attribute.Is(kTable, "style-name") || attribute.Is(kTable, "content-validation-name")) {
        rowHasFormat_ = true;
        rowFormat_.append(attributes[i]).append("=").append(attributes[i + 1]).append(" ");
      } else {
        rowHasContent_ = true;  // a value, a formula, a span
      }
    }
  }

  static bool IsColumnElement(const XmlName& name) {
    return name.Is(kTable, "table-column") || name.Is(kTable, "table-columns") ||
           name.Is(kTable, "table-column-group") || name.Is(kTable, "table-header-columns");
  }

  void End(const XmlName& name) override {
    const int depth = depth_--;
    if (rowDepth_ != 0 && depth > rowDepth_) {
      return;  // the end of a cell or of what it holds
    }
    if (depth == 2 && name.Is(kOffice, "automatic-styles")) {
      inStyles_ = false;
      stylesKnown = true;
      if (TagLength() == 0) {
        stylesEmpty = true;
      } else {
        stylesEnd = TagOffset();
      }
      return;
    }
    if (current_ == nullptr) {
      return;
    }
    if (name.Is(kTable, "table")) {
      if (nested_ > 0) {
        --nested_;
        return;
      }
      if (depth == tableDepth_) {
        EndPadding();
        current_->empty = TagLength() == 0;
        if (alsoFirst_) {
          first = *current_;
        }
        current_ = nullptr;
      }
      return;
    }
    if (nested_ > 0) {
      return;
    }
    if (rowDepth_ != 0 && depth == rowDepth_ && name.Is(kTable, "table-row")) {
      rowDepth_ = 0;
      row_.end = TagLength() == 0 ? row_.offset + row_.startTagLength : TagOffset() + TagLength();
      TableScan& scan = *current_;
      const std::uint64_t lastRow = row_.firstRow + row_.repeat - 1;
      if (rowHasContent_) {
        padding_.clear();  // formatted rows above a row with content are not padding
        Occupy(lastRow, row_.end);
      } else if (rowHasFormat_) {
        // Formatted empty rows are kept aside until it is known whether the
        // same formatting goes on to the sheet's last row (a spreadsheet
        // program's padding under a column's formatting, written as a run
        // and a last row of its own) or something else follows it.
        if (!padding_.empty() && rowFormat_ != paddingFormat_) {
          EndPadding();
        }
        if (padding_.empty()) {
          paddingFormat_ = rowFormat_;
        }
        if (padding_.size() < 2) {
          padding_.push_back(row_);
        }
        paddingLast_ = lastRow;
        paddingEnd_ = row_.end;
      } else {
        EndPadding();
        if (scan.after.size() < 2) {
          scan.after.push_back(row_);
        }
      }
      scan.nextRow = lastRow + 1;
      if (scan.nextRow > kMaxCountedRows) {
        throw WorkbookReadError("tabela ima preveč vrstic");
      }
      scan.insertAt = row_.end;
      return;
    }
    if (rowDepth_ == 0 && IsColumnElement(name)) {
      // An element written as <x/> ends where its start tag ends.
      current_->insertAt = TagLength() == 0 ? columnEnd_ : TagOffset() + TagLength();
    }
  }

 private:
  void Occupy(std::uint64_t lastRow, std::uint64_t end) {
    current_->lastOccupied = lastRow;
    current_->lastOccupiedEnd = end;
    current_->after.clear();
  }

  // The formatted empty rows kept aside are settled: padding when they reach
  // the sheet's last row, occupied rows otherwise (formatting a person put
  // on rows of their own, which new rows go below).
  void EndPadding() {
    if (padding_.empty()) {
      return;
    }
    if (paddingLast_ >= static_cast<std::uint64_t>(workbook::kMaxSheetRows)) {
      for (const RowRun& run : padding_) {
        if (current_->after.size() < 2) {
          current_->after.push_back(run);
        }
      }
    } else {
      Occupy(paddingLast_, paddingEnd_);
    }
    padding_.clear();
  }

  void SetUpPrefixes() {
    const struct {
      std::string Prefixes::*member;
      std::string_view uri;
      const char* standard;
    } wanted[] = {{&Prefixes::office, kOffice, "office"}, {&Prefixes::table, kTable, "table"},
                  {&Prefixes::text, kText, "text"},       {&Prefixes::style, kStyle, "style"},
                  {&Prefixes::number, kNumber, "number"}, {&Prefixes::fo, kFo, "fo"}};
    for (const auto& item : wanted) {
      if (auto prefix = RootPrefix(item.uri)) {
        prefixes.*item.member = *prefix;
      } else {
        prefixes.*item.member = item.standard;
        prefixes.declarations +=
            std::string(" xmlns:") + item.standard + "=\"" + std::string(item.uri) + "\"";
      }
    }
  }

  std::string RawTag() const {
    if (window_ == nullptr || TagOffset() < *windowStart_ ||
        TagOffset() - *windowStart_ + TagLength() > window_->size()) {
      return {};
    }
    return window_->substr(static_cast<std::size_t>(TagOffset() - *windowStart_),
                           static_cast<std::size_t>(TagLength()));
  }

  std::string activeName_;
  std::uint64_t rowsBefore_ = 0;
  const std::string* window_ = nullptr;
  const std::uint64_t* windowStart_ = nullptr;
  std::string parentTag_;
  int depth_ = 0;
  bool inStyles_ = false;
  TableScan* current_ = nullptr;
  bool alsoFirst_ = false;
  int tableDepth_ = 0;
  int nested_ = 0;
  int rowDepth_ = 0;
  RowRun row_;
  bool rowHasContent_ = false;
  bool rowHasFormat_ = false;
  std::string rowFormat_;        // the row's formatting: its attributes and its cells' styles
  std::vector<RowRun> padding_;  // formatted empty rows not settled yet (the first few)
  std::string paddingFormat_;
  std::uint64_t paddingLast_ = 0, paddingEnd_ = 0;
  std::uint64_t columnEnd_ = 0;
};

}  // namespace quorin::ods
