/*
 * Scans the events of an OpenDocument content.xml once and records the byte offsets, raw tags and
 * row counts needed to add rows to a sheet. Start and End keep depth_ in step and track the open
 * table and row; Start sorts elements by depth, and End decides what a finished row means. Two
 * tables are of interest, the first one and the one with the active name, and current_ points at
 * the scan being filled. Formatted but empty rows wait in padding_ until what follows shows
 * whether they count as occupied.
 */
#include "ods/content_scan.h"

namespace quorin::ods {

std::uint64_t ParseRepeat(const char* text) {
  // A missing attribute means the element stands for itself once.
  if (text == nullptr) {
    return 1;
  }
  std::uint64_t value = 0;
  const std::string_view view(text);
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be a number from 1 to kMaxCountedRows; "3x" is refused because parsing
  // stops before its end. The upper bound also keeps the row sums in End from overflowing.
  if (result.ec != std::errc() || result.ptr != view.data() + view.size() || value < 1 ||
      value > kMaxCountedRows) {
    throw WorkbookReadError("neveljavno število ponovitev \"" + std::string(view) + "\"");
  }
  return value;
}

// Keeps the pointers, not copies. RawTag reads through both on each call, so they must stay valid
// and describe the current window during the scan.
void ContentScanner::KeepRawTags(const std::string* window, const std::uint64_t* windowStart) {
  window_ = window;
  windowStart_ = windowStart;
}

void ContentScanner::Start(const XmlName& name, const char** attributes) {
  ++depth_;
  // Most events are cells and their text: settle those first, cheaply.
  if (rowDepth_ != 0) {
    // Anything deeper than a direct child of the row is content. Once content is known, the
    // remaining cells are skipped, which leaves rowFormat_ incomplete; End reads it only for rows
    // without content.
    if (depth_ > rowDepth_ + 1 || rowHasContent_) {
      rowHasContent_ = true;  // text, an annotation, a frame (or known already)
      return;
    }
    if (depth_ == rowDepth_ + 1 && current_ != nullptr && nested_ == 0) {
      StartCell(name, attributes);
    }
    return;
  }
  if (StartOutline(name, attributes)) {
    return;
  }
  if (name.Is(kTable, "database-range") || name.Is(kTable, "named-range")) {
    StartRange(name, attributes);
  }
  if (name.Is(kTable, "table")) {
    StartTable(name, attributes);
    return;
  }
  if (current_ == nullptr || nested_ > 0) {
    return;
  }
  if (name.Is(kTable, "table-row") && rowDepth_ == 0) {
    StartRow(attributes);
    return;
  }
  if (IsColumnElement(name)) {
    // Remembers where the start tag ends, because for <x/> End has no tag of its own to measure.
    columnEnd_ = TagOffset() + TagLength();
  }
}

bool ContentScanner::StartOutline(const XmlName& name, const char** attributes) {
  if (depth_ == 1) {
    if (!name.Is(kOffice, "document-content")) {
      // Another vocabulary (an older office format): its styles and body
      // are not where this reader would put anything.
      throw WorkbookReadError("content.xml ni dokument OpenDocument (" + name.Qualified() + ")");
    }
    SetUpPrefixes();
    rootTag = RawTag();
    return true;
  }
  if (depth_ == 2 && name.Is(kOffice, "automatic-styles")) {
    sawStyles = true;
    inStyles_ = true;
    stylesOffset = TagOffset();
    stylesLength = TagLength();
    return true;
  }
  if (depth_ == 3 && inStyles_) {
    if (const char* styleName = Attribute(attributes, kStyle, "name")) {
      styleNames.insert(styleName);
    }
    return true;
  }
  if (depth_ == 2 && name.Is(kOffice, "body")) {
    bodyOffset = TagOffset();
    bodyTag = RawTag();
    // The body comes after the automatic styles, so from here on it is settled whether there are
    // any.
    stylesKnown = true;
    return true;
  }
  // Offset 0 can stand for "no body yet" because the root tag always precedes the body. The tag
  // kept here is that of the element around the sheets, copied into each table scan.
  if (depth_ == 3 && bodyOffset != 0) {
    parentTag_ = RawTag();
  }
  return false;
}

void ContentScanner::StartRange(const XmlName& name, const char** attributes) {
  const bool database = name.local == "database-range";
  const char* address =
      Attribute(attributes, kTable, database ? "target-range-address" : "cell-range-address");
  if (address != nullptr) {
    ranges.push_back({TagOffset(), TagLength(),
                      database ? "target-range-address" : "cell-range-address", address});
  }
}

void ContentScanner::StartTable(const XmlName& name, const char** attributes) {
  // A table met inside the one being scanned, outside its rows, is only counted, so that its end
  // tag is not taken for the outer one's.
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
  // The first match wins: once named is present, a second table of the same name is not taken.
  const bool isNamed = !activeName_.empty() && tableName != nullptr &&
                       std::string_view(tableName) == activeName_ && !named.present;
  const bool isFirst = !first.present;
  if (!isNamed && !isFirst) {
    return;
  }
  // A table that is both named and first is scanned into named; End copies the result to first.
  TableScan& scan = isNamed ? named : first;
  scan.present = true;
  scan.name = tableName != nullptr ? tableName : "";
  scan.prefix = std::string(name.prefix);
  scan.startOffset = TagOffset();
  scan.startLength = TagLength();
  scan.insertAt = scan.startOffset + scan.startLength;
  scan.startTag = RawTag();
  scan.parentTag = parentTag_;
  // Rows counted before this scan are treated as occupied. With rowsBefore_ at 10, the first row
  // element seen here is row 11.
  if (isFirst && rowsBefore_ > 0) {
    scan.lastOccupied = rowsBefore_;
    scan.lastOccupiedEnd = scan.insertAt;
    scan.nextRow = rowsBefore_ + 1;
  }
  current_ = &scan;
  alsoFirst_ = isNamed && isFirst;
  tableDepth_ = depth_;
}

void ContentScanner::StartRow(const char** attributes) {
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
    // The repeat count stays out of the signature, so a run of rows and a single row with the same
    // formatting compare as equal.
    if (!Split(attributes[i]).Is(kTable, "number-rows-repeated")) {
      rowFormat_.append(attributes[i]).append("=").append(attributes[i + 1]).append(" ");
    }
  }
}

void ContentScanner::StartCell(const XmlName& name, const char** attributes) {
  if (!name.Is(kTable, "table-cell") && !name.Is(kTable, "covered-table-cell")) {
    return;
  }
  rowFormat_ += "|";
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    const XmlName attribute = Split(attributes[i]);
    // The column repeat is part of the signature but is neither content nor formatting by itself.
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

bool ContentScanner::IsColumnElement(const XmlName& name) {
  return name.Is(kTable, "table-column") || name.Is(kTable, "table-columns") ||
         name.Is(kTable, "table-column-group") || name.Is(kTable, "table-header-columns");
}

void ContentScanner::End(const XmlName& name) {
  // depth is the level of the closing element, while depth_ already drops to that of its parent.
  const int depth = depth_--;
  if (rowDepth_ != 0 && depth > rowDepth_) {
    return;  // the end of a cell or of what it holds
  }
  if (depth == 2 && name.Is(kOffice, "automatic-styles")) {
    inStyles_ = false;
    stylesKnown = true;
    // A zero tag length marks an element written as <x/>, which has no end tag whose offset could
    // be kept.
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
      // Waiting rows must be settled before the scan is copied to first and current_ is cleared,
      // since EndPadding writes through current_.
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
    // A run starting at row 5 with a repeat of 3 ends at row 7, and the next row element starts at
    // 8.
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
      // Two runs are enough to keep, but paddingLast_ and paddingEnd_ still move on with each
      // further run.
      if (padding_.size() < 2) {
        padding_.push_back(row_);
      }
      paddingLast_ = lastRow;
      paddingEnd_ = row_.end;
    } else {
      // A plain empty row ends the formatted run above it. That run is settled first, because
      // Occupy clears the list this row is then added to.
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

void ContentScanner::Occupy(std::uint64_t lastRow, std::uint64_t end) {
  // Empty rows collected so far lie above the newly occupied one, so they no longer count as rows
  // after the last content.
  current_->lastOccupied = lastRow;
  current_->lastOccupiedEnd = end;
  current_->after.clear();
}

void ContentScanner::EndPadding() {
  if (padding_.empty()) {
    return;
  }
  // Formatting that reaches row 1048576 is padding and stays free: a run over rows 11 to 1048575
  // plus a last row of its own occupies nothing. A run that ends at row 20 makes 20 the last
  // occupied row.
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

void ContentScanner::SetUpPrefixes() {
  const struct {
    std::string Prefixes::*member;
    std::string_view uri;
    const char* standard;
  } wanted[] = {{&Prefixes::office, kOffice, "office"}, {&Prefixes::table, kTable, "table"},
                {&Prefixes::text, kText, "text"},       {&Prefixes::style, kStyle, "style"},
                {&Prefixes::number, kNumber, "number"}, {&Prefixes::fo, kFo, "fo"}};
  for (const auto& item : wanted) {
    // Uses the prefix the root already binds to the namespace. Otherwise it takes the standard
    // prefix and collects the xmlns attribute that still has to be declared.
    if (auto prefix = RootPrefix(item.uri)) {
      prefixes.*item.member = *prefix;
    } else {
      prefixes.*item.member = item.standard;
      prefixes.declarations +=
          std::string(" xmlns:") + item.standard + "=\"" + std::string(item.uri) + "\"";
    }
  }
}

std::string ContentScanner::RawTag() const {
  // The offset is compared before the subtraction, which would wrap around on unsigned values. A
  // tag not wholly inside the window gives an empty string.
  if (window_ == nullptr || TagOffset() < *windowStart_ ||
      TagOffset() - *windowStart_ + TagLength() > window_->size()) {
    return {};
  }
  return window_->substr(static_cast<std::size_t>(TagOffset() - *windowStart_),
                         static_cast<std::size_t>(TagLength()));
}

}  // namespace quorin::ods
