// .ods: a new workbook is written whole; an append copies the file, streams
// content.xml once to find the active table's last occupied row and once
// more to copy it with the new row spliced in, and lets libzip carry every
// other entry (styles.xml, settings.xml, pictures, ...) over unchanged.
// Either one then moves content.xml to the end of the zip with a flush
// point right after the active table's last occupied row (zip_tail.h), so
// that the next append is made in place: it writes the new row, the rest of
// content.xml after it (the rest of the table, the later tables, the
// ranges: its cost is bounded by what follows the table, not by its rows)
// and the zip's directory, under the rollback journal.
//
// The active table is the one settings.xml names as ActiveTable, the first
// table otherwise.
//
// Occupied rows. A table lists its rows in order, each row element standing
// for number-rows-repeated rows. A row is occupied when one of its cells has
// content (a value, a formula, text or any other child) or carries a cell
// style (formatting alone counts, as it does in .xlsx). The exception is a
// run of formatting-only rows that reaches the last row of the sheet: that is
// how spreadsheet programs store a format given to whole columns, and the
// rows in it are not rows anybody wrote, so they do not count. Row styles
// alone (a row height) do not make a row occupied. The new row replaces the
// first unoccupied row below the last occupied one; when that row is part of
// a repeated run, the run is split around it, so the table keeps its length.
#include "quorin/ods_format.h"

#include <charconv>
#include <optional>
#include <set>

#include "xml/workbook_xml.h"
#include "zip/zip_tail.h"

namespace quorin {
namespace {

using workbook::Escaped;
using workbook::XmlName;

constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kStyle = "urn:oasis:names:tc:opendocument:xmlns:style:1.0";
constexpr std::string_view kNumber = "urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0";
constexpr std::string_view kFo = "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0";
constexpr std::string_view kConfig = "urn:oasis:names:tc:opendocument:xmlns:config:1.0";

using workbook::kSmallPart;
constexpr std::uint64_t kContentPart = std::uint64_t{2} << 30;
// Rows counted past this are a damaged or hostile file, not a sheet.
constexpr std::uint64_t kMaxCountedRows = std::uint64_t{1} << 32;

constexpr const char* kDateStyle = "ce_quorin_d";
constexpr const char* kTimeStyle = "ce_quorin_t";
constexpr const char* kDateTimeStyle = "ce_quorin_dt";

// ---- namespace prefixes for what we insert ----------------------------------

struct Prefixes {
  std::string office = "office", table = "table", text = "text", style = "style", number = "number",
              fo = "fo";
  std::string declarations;  // xmlns for URIs the document root does not declare

  std::string Name(const std::string& prefix, std::string_view local) const {
    return prefix.empty() ? std::string(local) : prefix + ":" + std::string(local);
  }
};

// ---- settings.xml ------------------------------------------------------------

class SettingsReader final : public workbook::XmlStream {
 public:
  SettingsReader() : XmlStream(true) {}
  std::string activeTable;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    if (name.Is(kConfig, "config-item") && !found_) {
      const char* item = Attribute(attributes, kConfig, "name");
      inActive_ = item != nullptr && std::string_view(item) == "ActiveTable";
    }
  }
  void End(const XmlName& name) override {
    if (name.Is(kConfig, "config-item") && inActive_) {
      inActive_ = false;
      found_ = true;
    }
  }
  void Text(std::string_view text) override {
    if (inActive_ && activeTable.size() < 4096) {
      activeTable += text;
    }
  }

 private:
  bool inActive_ = false;
  bool found_ = false;
};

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

std::uint64_t ParseRepeat(const char* text) {
  if (text == nullptr) {
    return 1;
  }
  std::uint64_t value = 0;
  const std::string_view view(text);
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  if (result.ec != std::errc() || result.ptr != view.data() + view.size() || value < 1 ||
      value > kMaxCountedRows) {
    throw WorkbookReadError("neveljavno število ponovitev \"" + std::string(view) + "\"");
  }
  return value;
}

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
    for (int i = 0; attributes[i] != nullptr; i += 2) {
      const XmlName attribute = Split(attributes[i]);
      if (attribute.Is(kTable, "number-columns-repeated")) {
        continue;
      }
      if (attribute.Is(kTable, "style-name") || attribute.Is(kTable, "content-validation-name")) {
        rowHasFormat_ = true;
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
      const bool toSheetEnd = lastRow >= static_cast<std::uint64_t>(workbook::kMaxSheetRows);
      const bool occupied = rowHasContent_ || (rowHasFormat_ && !toSheetEnd);
      if (occupied) {
        scan.lastOccupied = lastRow;
        scan.lastOccupiedEnd = row_.end;
        scan.after.clear();
      } else if (scan.after.size() < 2) {
        scan.after.push_back(row_);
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
  std::uint64_t columnEnd_ = 0;
};

// ---- writing ----------------------------------------------------------------------

std::string Two(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

std::string IsoDate(const LocalDateTime& at) {
  std::string year = std::to_string(at.year);
  while (year.size() < 4) {
    year.insert(year.begin(), '0');
  }
  return year + "-" + Two(at.month) + "-" + Two(at.day);
}

// A cell's text as its paragraphs: one text:p per line (the form
// LibreOffice writes, and the only one its reader keeps: it drops
// text:line-break and text:tab in cells), runs of blanks as text:s, since
// readers may collapse white space (a lone blank between other characters
// is kept as it is). Tabs stay characters, which every reader keeps.
std::string CellParagraphs(std::string_view text, const Prefixes& p) {
  const std::string para = p.Name(p.text, "p");
  const std::string space = p.Name(p.text, "s");
  const std::string count = p.Name(p.text, "c");
  std::string out;
  std::size_t lineStart = 0;
  for (;;) {
    std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
    const std::string_view line =
        text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - lineStart);
    std::string content;
    std::size_t done = 0;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] != ' ') {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < line.size() && line[end] == ' ') {
        ++end;
      }
      workbook::AppendEscaped(content, line.substr(done, i - done));
      std::size_t run = end - i;
      if (i > 0 && end < line.size() && line[i - 1] != '\t' && line[end] != '\t') {
        content += ' ';
        --run;
      }
      if (run > 0) {
        content +=
            "<" + space + (run > 1 ? " " + count + "=\"" + std::to_string(run) + "\"" : "") + "/>";
      }
      i = done = end;
    }
    workbook::AppendEscaped(content, line.substr(done));
    out += content.empty() ? "<" + para + "/>" : "<" + para + ">" + content + "</" + para + ">";
    if (lineEnd == std::string_view::npos) {
      break;
    }
    lineStart =
        lineEnd +
        (text[lineEnd] == '\r' && lineEnd + 1 < text.size() && text[lineEnd + 1] == '\n' ? 2 : 1);
  }
  return out;
}

// The cells of one row; `declarations` go on the row element.
std::string RowXml(const std::vector<WorkbookCell>& cells, const Prefixes& p,
                   std::string_view tablePrefix, const std::string& declarations) {
  const std::string row = p.Name(std::string(tablePrefix), "table-row");
  const std::string cell = p.Name(std::string(tablePrefix), "table-cell");
  const std::string repeated = p.Name(std::string(tablePrefix), "number-columns-repeated");
  const std::string styleName = p.Name(std::string(tablePrefix), "style-name");
  const std::string valueType = p.Name(p.office, "value-type");
  const std::string para = p.Name(p.text, "p");
  std::string out = "<" + row + declarations + ">";
  int column = 1;
  bool any = false;
  for (const auto& c : cells) {
    if (c.type == CellType::Text && c.text.empty()) {
      continue;
    }
    if (c.column > column) {
      const int gap = c.column - column;
      out +=
          "<" + cell + (gap > 1 ? " " + repeated + "=\"" + std::to_string(gap) + "\"" : "") + "/>";
    }
    column = c.column + 1;
    any = true;
    const LocalDateTime at = workbook::FromSerialDate(c.number);
    std::string shown;
    switch (c.type) {
      case CellType::Number:
        out += "<" + cell + " " + valueType + "=\"float\" " + p.Name(p.office, "value") + "=\"" +
               workbook::FormatNumber(c.number) + "\">";
        shown = workbook::FormatNumber(c.number);
        break;
      case CellType::Text:
        out += "<" + cell + " " + valueType + "=\"string\">";
        shown = c.text;
        break;
      case CellType::Date:
        out += "<" + cell + " " + styleName + "=\"" + kDateStyle + "\" " + valueType +
               "=\"date\" " + p.Name(p.office, "date-value") + "=\"" + IsoDate(at) + "\">";
        shown = FormatDateTime(at, "dd.mm.yyyy");
        break;
      case CellType::DateTime:
        out += "<" + cell + " " + styleName + "=\"" + kDateTimeStyle + "\" " + valueType +
               "=\"date\" " + p.Name(p.office, "date-value") + "=\"" + IsoDate(at) + "T" +
               FormatDateTime(at, "hh:nn:ss") + "\">";
        shown = FormatDateTime(at, "dd.mm.yyyy hh:nn:ss");
        break;
      case CellType::Time:
        out += "<" + cell + " " + styleName + "=\"" + kTimeStyle + "\" " + valueType +
               "=\"time\" " + p.Name(p.office, "time-value") + "=\"PT" + Two(at.hour) + "H" +
               Two(at.minute) + "M" + Two(at.second) + "S\">";
        shown = FormatDateTime(at, "hh:nn:ss");
        break;
    }
    out += (c.type == CellType::Text ? CellParagraphs(shown, p)
                                     : "<" + para + ">" + Escaped(shown) + "</" + para + ">") +
           "</" + cell + ">";
  }
  if (!any) {
    out += "<" + cell + "/>";
  }
  out += "</" + row + ">";
  return out;
}

std::string EmptyRows(std::uint64_t count, const Prefixes& p, std::string_view tablePrefix) {
  const std::string t(tablePrefix);
  std::string out = "<" + p.Name(t, "table-row");
  if (count > 1) {
    out += " " + p.Name(t, "number-rows-repeated") + "=\"" + std::to_string(count) + "\"";
  }
  out += "><" + p.Name(t, "table-cell") + "/></" + p.Name(t, "table-row") + ">";
  return out;
}

// Data styles and cell styles for the three date and time displays.
std::string DateStyles(const Prefixes& p, const std::set<std::string>& have) {
  const auto n = [&](std::string_view local) { return p.Name(p.number, local); };
  const auto s = [&](std::string_view local) { return p.Name(p.style, local); };
  const std::string longStyle = " " + n("style") + "=\"long\"/>";
  const std::string day = "<" + n("day") + longStyle;
  const std::string month = "<" + n("month") + longStyle;
  const std::string year = "<" + n("year") + longStyle;
  const std::string hours = "<" + n("hours") + longStyle;
  const std::string minutes = "<" + n("minutes") + longStyle;
  const std::string seconds = "<" + n("seconds") + longStyle;
  const auto text = [&](std::string_view t) {
    return "<" + n("text") + ">" + std::string(t) + "</" + n("text") + ">";
  };
  const std::string date = day + text(".") + month + text(".") + year;
  const std::string time = hours + text(":") + minutes + text(":") + seconds;
  struct Item {
    const char* cellStyle;
    const char* dataStyle;
    const char* element;
    std::string body;
  } items[] = {{kDateStyle, "N_quorin_d", "date-style", date},
               {kTimeStyle, "N_quorin_t", "time-style", time},
               {kDateTimeStyle, "N_quorin_dt", "date-style", date + text(" ") + time}};
  std::string out;
  for (const auto& item : items) {
    if (have.count(item.dataStyle) == 0) {
      out += "<" + n(item.element) + p.declarations + " " + s("name") + "=\"" + item.dataStyle +
             "\">" + item.body + "</" + n(item.element) + ">";
    }
    if (have.count(item.cellStyle) == 0) {
      out += "<" + s("style") + p.declarations + " " + s("name") + "=\"" + item.cellStyle + "\" " +
             s("family") + "=\"table-cell\" " + s("data-style-name") + "=\"" + item.dataStyle +
             "\"/>";
    }
  }
  return out;
}

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string StandardNamespaces() {
  return " xmlns:office=\"" + std::string(kOffice) + "\" xmlns:style=\"" + std::string(kStyle) +
         "\" xmlns:text=\"" + std::string(kText) + "\" xmlns:table=\"" + std::string(kTable) +
         "\" xmlns:number=\"" + std::string(kNumber) + "\" xmlns:fo=\"" + std::string(kFo) + "\"";
}

const char* HeaderStyle(const HeaderCell& cell) {
  if (cell.styled) {
    return cell.rightAligned ? "ce_quorin_hr" : "ce_quorin_h";
  }
  return cell.rightAligned ? "ce_quorin_r" : nullptr;
}

std::string NewContent(const HeaderRow& header, const std::vector<WorkbookCell>& row) {
  const Prefixes p;
  std::string s = kXmlHead;
  s += "<office:document-content" + StandardNamespaces() + " office:version=\"1.2\">";
  s += "<office:automatic-styles>";
  s += "<style:style style:name=\"co_quorin\" style:family=\"table-column\">"
       "<style:table-column-properties fo:break-before=\"auto\" style:column-width=\"2.258cm\"/>"
       "</style:style>"
       "<style:style style:name=\"co_quorin_wide\" style:family=\"table-column\">"
       "<style:table-column-properties fo:break-before=\"auto\" style:column-width=\"4.2cm\"/>"
       "</style:style>";
  const std::string borders =
      " fo:background-color=\"#c0c0c0\" fo:border-top=\"0.06pt solid #000000\""
      " fo:border-bottom=\"0.06pt solid #000000\"";
  const std::string bold =
      "<style:text-properties fo:font-weight=\"bold\" style:font-weight-asian=\"bold\""
      " style:font-weight-complex=\"bold\"/>";
  const std::string right = "<style:paragraph-properties fo:text-align=\"end\"/>";
  s += "<style:style style:name=\"ce_quorin_h\" style:family=\"table-cell\">"
       "<style:table-cell-properties" +
       borders + "/>" + bold + "</style:style>";
  s += "<style:style style:name=\"ce_quorin_hr\" style:family=\"table-cell\">"
       "<style:table-cell-properties" +
       borders + " style:text-align-source=\"fix\"/>" + right + bold + "</style:style>";
  s += "<style:style style:name=\"ce_quorin_r\" style:family=\"table-cell\">"
       "<style:table-cell-properties style:text-align-source=\"fix\"/>" +
       right + "</style:style>";
  s += DateStyles(p, {});
  s += "</office:automatic-styles>";
  s += "<office:body><office:spreadsheet><table:table table:name=\"vaga\">";
  for (int column = 1; column <= 10; ++column) {
    const bool wide = std::find(header.wideColumns.begin(), header.wideColumns.end(), column) !=
                      header.wideColumns.end();
    s += std::string("<table:table-column table:style-name=\"") +
         (wide ? "co_quorin_wide" : "co_quorin") + "\"/>";
  }
  s += "<table:table-row>";
  int column = 1;
  for (const auto& cell : header.cells) {
    if (cell.column > column) {
      const int gap = cell.column - column;
      s += "<table:table-cell" +
           (gap > 1 ? " table:number-columns-repeated=\"" + std::to_string(gap) + "\"" : "") + "/>";
    }
    column = cell.column + 1;
    s += "<table:table-cell";
    if (const char* style = HeaderStyle(cell)) {
      s += std::string(" table:style-name=\"") + style + "\"";
    }
    if (cell.text.empty()) {
      s += "/>";
    } else {
      s += " office:value-type=\"string\">" + CellParagraphs(cell.text, p) + "</table:table-cell>";
    }
  }
  if (header.cells.empty()) {
    s += "<table:table-cell/>";
  }
  s += "</table:table-row>";
  s += RowXml(row, p, "table", "");
  s += "</table:table></office:spreadsheet></office:body></office:document-content>";
  return s;
}

std::string NewStyles() {
  return std::string(kXmlHead) + "<office:document-styles" + StandardNamespaces() +
         " xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\""
         " office:version=\"1.2\">"
         "<office:font-face-decls><style:font-face style:name=\"Arial\" svg:font-family=\"Arial\""
         " style:font-family-generic=\"swiss\"/></office:font-face-decls>"
         "<office:styles><style:default-style style:family=\"table-cell\">"
         "<style:text-properties style:font-name=\"Arial\" fo:font-size=\"10pt\"/>"
         "</style:default-style></office:styles></office:document-styles>";
}

// ---- ranges over the data -----------------------------------------------------

// Splits `text` at the last `separator` outside '...' quotes (npos: none).
std::size_t LastOutsideQuotes(std::string_view text, char separator) {
  bool quoted = false;
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted = !quoted;
    } else if (text[i] == separator && !quoted) {
      found = i;
    }
  }
  return quoted ? std::string_view::npos : found;
}

// "$'Moj list'" -> "Moj list"; "Podatki" -> "Podatki".
std::string TableNameOf(std::string_view text) {
  if (!text.empty() && text.front() == '$') {
    text.remove_prefix(1);
  }
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string name;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      name += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') {
        ++i;
      }
    }
    return name;
  }
  return std::string(text);
}

// The row of a cell address part such as "$C$10" (0 when it is none).
std::uint64_t RowOf(std::string_view cell, std::size_t& digitsAt) {
  std::size_t i = 0;
  if (i < cell.size() && cell[i] == '$') {
    ++i;
  }
  const std::size_t letters = i;
  while (i < cell.size() && cell[i] >= 'A' && cell[i] <= 'Z') {
    ++i;
  }
  if (i == letters) {
    return 0;
  }
  if (i < cell.size() && cell[i] == '$') {
    ++i;
  }
  digitsAt = i;
  std::uint64_t row = 0;
  const auto result = std::from_chars(cell.data() + i, cell.data() + cell.size(), row);
  return result.ec == std::errc() && result.ptr == cell.data() + cell.size() ? row : 0;
}

// A range address "Podatki.A1:Podatki.C10" over table `table` whose last row
// is `lastRow`, with that row made `newRow`; nothing for any other address.
std::optional<std::string> GrownAddress(std::string_view address, const std::string& table,
                                        std::uint64_t lastRow, std::uint64_t newRow) {
  const std::size_t colon = LastOutsideQuotes(address, ':');
  if (colon == std::string_view::npos || lastRow == 0 ||
      LastOutsideQuotes(address, ' ') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view first = address.substr(0, colon);
  const std::string_view last = address.substr(colon + 1);
  const std::size_t firstDot = LastOutsideQuotes(first, '.');
  const std::size_t lastDot = LastOutsideQuotes(last, '.');
  if (firstDot == std::string_view::npos || lastDot == std::string_view::npos ||
      TableNameOf(first.substr(0, firstDot)) != table ||
      (lastDot > 0 && TableNameOf(last.substr(0, lastDot)) != table)) {
    return std::nullopt;
  }
  std::size_t digitsAt = 0, ignored = 0;
  const std::string_view lastCell = last.substr(lastDot + 1);
  const std::uint64_t firstRow = RowOf(first.substr(firstDot + 1), ignored);
  if (RowOf(lastCell, digitsAt) != lastRow || firstRow == 0 || firstRow > lastRow) {
    return std::nullopt;
  }
  return std::string(address.substr(0, colon + 1 + lastDot + 1 + digitsAt)) +
         std::to_string(newRow);
}

// The row the new record goes to in `table`.
std::uint64_t NewRowOf(const TableScan& table) {
  return std::max<std::uint64_t>(table.lastOccupied, 1) + 1;
}

// The splices that grow the database and named ranges that end at the
// table's last occupied row by the new row (a range in the table's own
// filter included), as they grow when a person types below them.
std::vector<workbook::Splice> RangeSplices(const ContentScanner& scan, const TableScan& table) {
  std::vector<workbook::Splice> splices;
  for (const RangeTag& range : scan.ranges) {
    const auto grown = GrownAddress(range.address, table.name, table.lastOccupied, NewRowOf(table));
    if (!grown) {
      continue;
    }
    const std::string attribute = range.attribute;
    const std::string prefix = table.prefix;
    splices.push_back({range.offset, range.length, [=](std::string_view tag) {
                         return workbook::SetTagAttribute(tag, attribute, prefix, *grown);
                       }});
  }
  return splices;
}

// The splice that puts the new row into `table`. Throws WorkbookWriteError
// for a full sheet.
workbook::Splice RowSplice(const ContentScanner& scan, const TableScan& table,
                           const std::vector<WorkbookCell>& row) {
  const std::uint64_t newRow = NewRowOf(table);
  if (newRow > static_cast<std::uint64_t>(workbook::kMaxSheetRows)) {
    throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                             " vrstic)");
  }
  const Prefixes& p = scan.prefixes;
  const std::string rowXml = RowXml(row, p, table.prefix, p.declarations);
  const RowRun* run = nullptr;
  for (const auto& candidate : table.after) {
    if (candidate.firstRow <= newRow && newRow < candidate.firstRow + candidate.repeat) {
      run = &candidate;
      break;
    }
  }
  if (run != nullptr) {
    const RowRun r = *run;
    const std::string tablePrefix = table.prefix;
    return {r.offset, r.end - r.offset, [=](std::string_view original) {
              const std::string_view startTag = original.substr(0, r.startTagLength);
              const std::string_view rest = original.substr(r.startTagLength);
              const auto withRepeat = [&](std::uint64_t count) {
                return workbook::SetTagAttribute(startTag, "number-rows-repeated", tablePrefix,
                                                 std::to_string(count)) +
                       std::string(rest);
              };
              const std::uint64_t before = newRow - r.firstRow;
              const std::uint64_t after = r.firstRow + r.repeat - newRow - 1;
              std::string out;
              if (before > 0) {
                out += withRepeat(before);
              }
              out += rowXml;
              if (after > 0) {
                out += withRepeat(after);
              }
              return out;
            }};
  }
  std::string insert;
  if (newRow > table.nextRow) {
    insert += EmptyRows(newRow - table.nextRow, p, table.prefix);
  }
  insert += rowXml;
  if (table.empty) {
    const std::string close = "</" + p.Name(table.prefix, "table") + ">";
    return {table.startOffset, table.startLength, [=](std::string_view tag) {
              std::string open(tag);
              open.erase(open.size() - 2);
              return open + ">" + insert + close;
            }};
  }
  return {table.insertAt, 0, [insert](std::string_view) { return insert; }};
}

// The splice that adds the date styles the row needs, if any; known once
// the automatic styles have been read.
std::optional<workbook::Splice> StylesSplice(const ContentScanner& scan,
                                             const std::vector<WorkbookCell>& row) {
  const bool needsDateStyles = std::any_of(row.begin(), row.end(), [](const WorkbookCell& c) {
    return c.type == CellType::Date || c.type == CellType::Time || c.type == CellType::DateTime;
  });
  const Prefixes& p = scan.prefixes;
  const std::string styles = needsDateStyles ? DateStyles(p, scan.styleNames) : std::string();
  if (styles.empty()) {
    return std::nullopt;
  }
  const std::string name = p.Name(p.office, "automatic-styles");
  const std::string block = "<" + name + p.declarations + ">" + styles + "</" + name + ">";
  if (!scan.sawStyles) {
    return workbook::Splice{scan.bodyOffset, 0, [block](std::string_view) { return block; }};
  }
  if (scan.stylesEmpty) {
    return workbook::Splice{scan.stylesOffset, scan.stylesLength,
                            [block](std::string_view) { return block; }};
  }
  return workbook::Splice{scan.stylesEnd, 0, [styles](std::string_view) { return styles; }};
}

// content.xml in one pass: what expat has parsed goes on to the deflater at
// once, except what lies after the active table's last occupied row (the new
// row goes there) and what lies after the place of the date styles until
// they are known. False, with nothing usable in `out`, when the content has
// to be read twice: the named active table is missing, or too much would
// have to wait.
bool OnePass(const workbook::ZipArchive& zip, zip_uint64_t index, const std::string& activeName,
             const std::vector<WorkbookCell>& row, workbook::DeflatedPart& out) {
  constexpr std::size_t kMaxHeld = std::size_t{16} << 20;
  ContentScanner scan(activeName);
  const TableScan& active = activeName.empty() ? scan.first : scan.named;
  workbook::BackgroundDeflate writer(out);
  std::string hold;
  std::uint64_t holdStart = 0;
  std::optional<workbook::Splice> styles;
  bool stylesDone = false;
  bool tooMuch = false;
  const auto writeUpTo = [&](std::uint64_t offset) {
    if (offset <= holdStart) {
      return;
    }
    const auto count = static_cast<std::size_t>(offset - holdStart);
    writer.Write(hold.data(), count);
    hold.erase(0, count);
    holdStart = offset;
  };
  const auto advance = [&](std::uint64_t limit) {
    const std::uint64_t received = holdStart + hold.size();
    if (!stylesDone) {
      if (!scan.stylesKnown) {
        // Styles may still go anywhere from the first possible place on.
        limit = std::min(limit, scan.sawStyles ? scan.stylesOffset : limit);
      } else {
        styles = StylesSplice(scan, row);
        if (styles && styles->offset + styles->length <= received) {
          writeUpTo(styles->offset);
          const std::string original = hold.substr(0, static_cast<std::size_t>(styles->length));
          hold.erase(0, original.size());
          holdStart += original.size();
          const std::string replacement = styles->edit(original);
          writer.Write(replacement.data(), replacement.size());
          stylesDone = true;
        } else if (!styles) {
          stylesDone = true;
        } else {
          limit = std::min(limit, styles->offset);
        }
      }
    }
    if (active.present) {
      limit =
          std::min(limit, active.lastOccupied > 0 ? active.lastOccupiedEnd : active.startOffset);
    }
    writeUpTo(std::min(limit, received));
    if (hold.size() > kMaxHeld) {
      tooMuch = true;
    }
  };
  zip.StreamAhead(index, kContentPart, [&](const char* data, std::size_t size) {
    if (tooMuch) {
      return;
    }
    hold.append(data, size);
    scan.FeedChunk(data, size, "content.xml");
    advance(scan.Watermark());
  });
  if (tooMuch) {
    return false;
  }
  scan.FeedEnd("content.xml");
  if (!scan.first.present) {
    throw WorkbookReadError("preglednica nima nobene tabele");
  }
  if (!active.present) {
    return false;  // settings.xml names a table that is not there: the first one takes it
  }
  advance(holdStart);  // the styles, if they waited for the last bytes
  if (!stylesDone) {
    return false;
  }
  const workbook::Splice rowSplice = RowSplice(scan, active, row);
  if (rowSplice.offset < holdStart) {
    return false;  // cannot happen: the row goes after what was written
  }
  std::vector<workbook::Splice> splices{rowSplice};
  for (auto& range : RangeSplices(scan, active)) {
    if (range.offset < rowSplice.offset + rowSplice.length) {
      return false;  // a range before the new row: written already, read it twice
    }
    splices.push_back(std::move(range));
  }
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  writeUpTo(rowSplice.offset);
  for (auto& splice : splices) {
    splice.offset -= holdStart;
  }
  const std::string rest = std::move(hold);
  workbook::CopyWithSplices([&](const workbook::ByteSink& sink) { sink(rest.data(), rest.size()); },
                            std::move(splices),
                            [&](const char* data, std::size_t size) { writer.Write(data, size); });
  writer.Finish(true);
  return true;
}

// content.xml read twice: once to scan it (kept beside, uncompressed), once
// to copy it with the splices.
void TwoPasses(const workbook::ZipArchive& zip, zip_uint64_t index, const std::string& activeName,
               const std::vector<WorkbookCell>& row, const std::filesystem::path& target,
               workbook::DeflatedPart& out) {
  ContentScanner scan(activeName);
  workbook::ScratchFile contentText(target, ".text");
  scan.ParseEntry(zip, index, kContentPart, "content.xml", &contentText);
  contentText.Finish();
  const TableScan& table = scan.named.present ? scan.named : scan.first;
  if (!table.present) {
    throw WorkbookReadError("preglednica nima nobene tabele");
  }
  std::vector<workbook::Splice> splices{RowSplice(scan, table, row)};
  for (auto& range : RangeSplices(scan, table)) {
    splices.push_back(std::move(range));
  }
  if (auto styles = StylesSplice(scan, row)) {
    splices.push_back(std::move(*styles));
  }
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  workbook::BackgroundDeflate writer(out);
  workbook::CopyWithSplices(workbook::FileSource(contentText.Path()), std::move(splices),
                            [&](const char* data, std::size_t size) { writer.Write(data, size); });
  writer.Finish(true);
}

// ---- appending in place ------------------------------------------------------

// The largest end of content.xml after the active table's last row (the
// rest of that table, the later tables, the named ranges) that an in-place
// append compresses again each time; a larger one gets the full rewrite.
constexpr std::uint64_t kMaxInPlaceTail = std::uint64_t{4} << 20;
// The cell styles a date, a time, a date and time cell names: bits 1, 2, 4
// of a mask. A cell style that is there is used as it is (the full rewrite
// does not change it either, even when another program has given it a data
// style of its own name and dropped ours).
constexpr struct {
  CellType type;
  const char* cellStyle;
} kDateStyleNames[] = {{CellType::Date, kDateStyle},
                       {CellType::Time, kTimeStyle},
                       {CellType::DateTime, kDateTimeStyle}};

unsigned DateStylesOf(const std::set<std::string>& names) {
  unsigned mask = 0;
  for (std::size_t i = 0; i < std::size(kDateStyleNames); ++i) {
    if (names.count(kDateStyleNames[i].cellStyle) != 0) {
      mask |= 1u << i;
    }
  }
  return mask;
}

unsigned DateStylesFor(const std::vector<WorkbookCell>& row) {
  unsigned mask = 0;
  for (const auto& cell : row) {
    for (std::size_t i = 0; i < std::size(kDateStyleNames); ++i) {
      if (cell.type == kDateStyleNames[i].type) {
        mask |= 1u << i;
      }
    }
  }
  return mask;
}

// What an in-place append knows of content.xml before the flush point: the
// active table's last occupied row, which of the date styles are there, and
// the raw start tags of the root, the body, the spreadsheet and the table,
// under which the rest of the part (the tail) parses as it does in the whole.
struct InPlaceNote {
  std::uint64_t lastRow = 0;
  unsigned dateStyles = 0;  // DateStylesOf
  std::string context;

  std::string Text() const {
    return "ods1 r=" + std::to_string(lastRow) + " s=" + std::to_string(dateStyles) + "\n" +
           context;
  }
  static std::optional<InPlaceNote> Parse(std::string_view text) {
    const auto line = text.find('\n');
    const auto styles = text.find(" s=");
    if (!text.starts_with("ods1 r=") || line == std::string_view::npos || styles == line ||
        styles == std::string_view::npos || styles > line || line != styles + 4) {
      return std::nullopt;
    }
    InPlaceNote note;
    const std::string_view number = text.substr(7, styles - 7);
    const auto result = std::from_chars(number.data(), number.data() + number.size(), note.lastRow);
    if (result.ec != std::errc() || result.ptr != number.data() + number.size() ||
        note.lastRow < 1 || text[styles + 3] < '0' || text[styles + 3] > '7') {
      return std::nullopt;
    }
    note.dateStyles = static_cast<unsigned>(text[styles + 3] - '0');
    note.context = std::string(text.substr(line + 1));
    return note;
  }
};

struct InPlaceRows {
  std::string insert;   // the new row, at the flush point
  std::string newTail;  // what follows it
};

// The new row and the new tail for `row` below `note.lastRow`, from the
// tail: the first run of empty rows after the last occupied one gives up a
// row for it (as in the full rewrite), ranges ending at the last row grow.
// Nothing when the tail is not such that the new row goes right at its
// start, or it needs what lies before the flush point.
std::optional<InPlaceRows> PlanInPlace(const InPlaceNote& note, std::string_view tail,
                                       const std::vector<WorkbookCell>& row) {
  const std::string text = note.context + std::string(tail);
  const std::uint64_t start = note.context.size();
  ContentScanner scan("", note.lastRow);
  try {
    scan.ParseText(text, "content.xml");
  } catch (const WorkbookReadError&) {
    return std::nullopt;
  }
  const TableScan& table = scan.first;
  if (!table.present || table.empty || table.lastOccupied != note.lastRow ||
      table.insertAt < start) {
    return std::nullopt;
  }
  std::vector<workbook::Splice> splices;
  try {
    splices.push_back(RowSplice(scan, table, row));
  } catch (const WorkbookWriteError&) {
    return std::nullopt;  // a full sheet: the full rewrite says so
  }
  for (auto& range : RangeSplices(scan, table)) {
    splices.push_back(std::move(range));
  }
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (auto& splice : splices) {
    if (splice.offset < start) {
      return std::nullopt;
    }
    splice.offset -= start;
  }
  std::string edited;
  workbook::CopyWithSplices([&](const workbook::ByteSink& sink) { sink(tail.data(), tail.size()); },
                            std::move(splices),
                            [&](const char* data, std::size_t size) { edited.append(data, size); });
  std::string rowXml = RowXml(row, scan.prefixes, table.prefix, scan.prefixes.declarations);
  if (!edited.starts_with(rowXml)) {
    return std::nullopt;
  }
  std::string newTail = edited.substr(rowXml.size());
  return InPlaceRows{std::move(rowXml), std::move(newTail)};
}

// The table settings.xml names active, empty when it names none.
std::string ActiveTableName(const workbook::ZipArchive& zip) {
  if (auto settings = zip.Find("settings.xml")) {
    SettingsReader reader;
    reader.ParseEntry(zip, *settings, kSmallPart, "settings.xml");
    return reader.activeTable;
  }
  return {};
}

std::uint64_t EntrySize(const workbook::ZipArchive& zip, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  return zip_stat_index(zip.Get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0
             ? stat.size
             : 0;
}

// After a full rewrite into `target`: content.xml moved to the end of the
// file and deflated again with a flush point right after the active
// table's last occupied row, its note recorded beside it (zip_tail.h), so
// that the next append can be made in place. When the file does not allow
// it (a table without rows, a range before the flush point, a tail too
// large or of a shape the in-place append does not read) the rewrite
// stands as it is, and the next append is a full rewrite again.
void PrepareInPlace(FileSystem& files, const std::filesystem::path& target) {
  const std::filesystem::path scratch = target.string() + ".layout";
  try {
    InPlaceNote note;
    std::uint64_t flushAt = 0, size = 0;
    {
      const auto zip = workbook::ZipArchive::Open(target, true);
      const std::string activeName = ActiveTableName(zip);
      const auto index = zip.Find("content.xml");
      if (!index) {
        return;
      }
      size = EntrySize(zip, *index);
      ContentScanner scan(activeName);
      std::string window;
      std::uint64_t windowStart = 0;
      scan.KeepRawTags(&window, &windowStart);
      // The raw tags are wanted up to the active table's start tag; the
      // window holds what follows the last tag, so a huge text in between
      // would hold it all: that file is left to full rewrites.
      constexpr std::size_t kMaxWindow = std::size_t{16} << 20;
      bool wanted = true;
      zip.StreamAhead(*index, kContentPart, [&](const char* data, std::size_t length) {
        if (wanted) {
          window.append(data, length);
        }
        scan.FeedChunk(data, length, "content.xml");
        wanted = !scan.first.present || (!activeName.empty() && !scan.named.present);
        const std::uint64_t keep =
            wanted ? std::min<std::uint64_t>(scan.Watermark(), windowStart + window.size())
                   : windowStart + window.size();
        if (keep > windowStart) {
          window.erase(0, static_cast<std::size_t>(keep - windowStart));
          windowStart = keep;
        }
        if (window.size() > kMaxWindow) {
          throw WorkbookReadError("content.xml: predolgo besedilo med značkami");
        }
      });
      scan.FeedEnd("content.xml");
      const TableScan& table = scan.named.present ? scan.named : scan.first;
      if (!table.present || table.empty || table.lastOccupied < 1 || table.startTag.empty() ||
          table.parentTag.empty() || scan.rootTag.empty() || scan.bodyTag.empty() ||
          size < table.lastOccupiedEnd || size - table.lastOccupiedEnd > kMaxInPlaceTail) {
        return;
      }
      flushAt = table.lastOccupiedEnd;
      if (std::any_of(scan.ranges.begin(), scan.ranges.end(),
                      [&](const RangeTag& range) { return range.offset < flushAt; })) {
        return;  // it may have to grow, and it lies in what is not rewritten
      }
      note.lastRow = table.lastOccupied;
      note.dateStyles = DateStylesOf(scan.styleNames);
      note.context = scan.rootTag + scan.bodyTag + table.parentTag + table.startTag;
    }
    workbook::RewriteWithFlushPoint(files, target, scratch, "content.xml", flushAt, {}, note.Text(),
                                    workbook::DeflateLevelFor(size));
    {
      // The tail must read as an in-place append will read it.
      const auto file = files.OpenExisting(scratch);
      const auto directory = workbook::ReadZipDirectory(*file);
      const auto tail =
          directory ? workbook::FindZipTail(*file, *directory, "content.xml", kMaxInPlaceTail)
                    : std::nullopt;
      const auto written = tail ? InPlaceNote::Parse(tail->note) : std::nullopt;
      if (!written ||
          !PlanInPlace(*written, tail->tail, {WorkbookCell{1, CellType::Number, 1, {}}})) {
        files.Remove(scratch);
        return;
      }
    }
    files.Rename(scratch, target);
  } catch (const std::exception&) {
    try {
      files.Remove(scratch);
    } catch (const FileError&) {
      // Removed as a leftover by the next append.
    }
  }
}

class OdsFormat final : public WorkbookFormat {
 public:
  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<WorkbookCell>& row) const override {
    auto zip = workbook::ZipArchive::Create(target);
    zip.PutText("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true);
    zip.PutText("META-INF/manifest.xml",
                std::string(kXmlHead) +
                    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:"
                    "manifest:1.0\" manifest:version=\"1.2\">"
                    "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\""
                    " manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
                    "<manifest:file-entry manifest:full-path=\"content.xml\""
                    " manifest:media-type=\"text/xml\"/>"
                    "<manifest:file-entry manifest:full-path=\"styles.xml\""
                    " manifest:media-type=\"text/xml\"/>"
                    "<manifest:file-entry manifest:full-path=\"meta.xml\""
                    " manifest:media-type=\"text/xml\"/>"
                    "</manifest:manifest>");
    zip.PutText("meta.xml", std::string(kXmlHead) + "<office:document-meta xmlns:office=\"" +
                                std::string(kOffice) +
                                "\" xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\""
                                " office:version=\"1.2\"><office:meta>"
                                "<meta:generator>Quorin</meta:generator></office:meta>"
                                "</office:document-meta>");
    zip.PutText("styles.xml", NewStyles());
    zip.PutText("content.xml", NewContent(header, row));
    zip.Close();
    PrepareInPlace(files, target);
  }

  void Append(FileSystem& files, const std::filesystem::path& source,
              const std::filesystem::path& target,
              const std::vector<WorkbookCell>& row) const override {
    Rewrite(source, target, row);
    PrepareInPlace(files, target);
  }

  // An append that writes only the new row, the end of content.xml after it
  // and the zip's directory: possible when content.xml ends the file with a
  // flush point recorded by an earlier append of ours (zip_tail.h) and the
  // row changes nothing before it (the date styles are there). Anything else
  // is left to the full rewrite, which prepares the file for the next one.
  bool AppendInPlace(const InPlaceAppend& target,
                     const std::vector<WorkbookCell>& row) const override {
    if (!kInPlaceEnabled) {
      return false;
    }
    const auto file = target.files.OpenExisting(target.file);
    const auto directory = workbook::ReadZipDirectory(*file);
    if (!directory) {
      return false;  // the full rewrite says why
    }
    const auto tail = workbook::FindZipTail(*file, *directory, "content.xml", kMaxInPlaceTail);
    const auto note = tail ? InPlaceNote::Parse(tail->note) : std::nullopt;
    if (!note || note->lastRow >= static_cast<std::uint64_t>(workbook::kMaxSheetRows)) {
      return false;
    }
    const unsigned needed = DateStylesFor(row);
    if ((needed & note->dateStyles) != needed) {
      return false;  // the full rewrite adds them
    }
    const auto rows = PlanInPlace(*note, tail->tail, row);
    if (!rows) {
      return false;
    }
    InPlaceNote next = *note;
    next.lastRow = note->lastRow + 1;
    try {
      workbook::AppendAtFlushPoint(target.files, target.file, *file, *directory, *tail,
                                   rows->insert, rows->newTail, next.Text());
    } catch (const WorkbookWriteError&) {
      // Refused before anything was written (a part that would outgrow
      // the zip format without zip64): the full rewrite can do it.
      return false;
    }
    return true;
  }

 private:
  static constexpr bool kInPlaceEnabled = true;

  static void Rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::vector<WorkbookCell>& row) {
    auto zip = workbook::ZipArchive::CopyAndOpen(source, target);
    const std::string activeName = ActiveTableName(zip);
    const auto content = zip.Find("content.xml");
    if (!content) {
      throw WorkbookReadError("manjka del content.xml");
    }
    const std::uint64_t size = EntrySize(zip, *content);
    const int level = workbook::DeflateLevelFor(size);
    std::optional<workbook::DeflatedPart> out;
    out.emplace(target, ".content", level);
    if (!OnePass(zip, *content, activeName, row, *out)) {
      out.reset();
      out.emplace(target, ".content", level);
      TwoPasses(zip, *content, activeName, row, target, *out);
    }
    zip.PutDeflated("content.xml", {&*out});
    zip.Close();
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeOdsFormat() {
  return std::make_unique<OdsFormat>();
}

}  // namespace quorin
