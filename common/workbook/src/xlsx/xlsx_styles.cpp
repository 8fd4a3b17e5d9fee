/*
 * Builds the XML of rows, shared strings and a new workbook's styles and first sheet, and puts
 * text into parts of an existing archive by splicing. RowXml is shared by both uses: NewSheet
 * calls it for row 2, and an append can call it with the root's prefix. The style numbers in
 * StyleIndexes are positions in cellXfs, so NewStyles, NewStyleIndexes and HeaderStyle must change
 * together. RowXml does not look for escapes itself: a text that HoldsEscape finds must be entered
 * in styles.shared beforehand. Parts made by PutSpliced stay in the caller's deque, since libzip
 * reads their files when the archive is closed.
 */
#include "xlsx/xlsx_styles.h"

namespace quorin::xlsx {

// Puts part `name` (entry `index`) again with `splices` applied.
void PutSpliced(workbook::ZipArchive& zip, const std::filesystem::path& target,
                const std::string& name, zip_uint64_t index, std::vector<workbook::Splice> splices,
                std::deque<workbook::DeflatedPart>& keep) {
  // CopyWithSplices goes through the part once, forwards, so a splice out of order would miss its
  // place.
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  // The suffix uses the size before the new element is added: the first part gets ".shared0", the
  // next ".shared1". A deque keeps earlier elements in place as it grows, which matters because
  // PutDeflated stores their addresses.
  workbook::DeflatedPart& out = keep.emplace_back(target, ".shared" + std::to_string(keep.size()));
  // The entry is inflated, spliced and deflated chunk by chunk. Stream throws if the entry's size
  // is above kSmallPart.
  workbook::CopyWithSplices(workbook::EntrySource(zip, index, kSmallPart), std::move(splices),
                            [&](const char* data, std::size_t size) { out.Write(data, size); });
  // Finish must come before PutDeflated: it flushes the file and settles the sizes and the CRC
  // that libzip is given.
  out.Finish();
  zip.PutDeflated(name, {&out});
}

// The splice that puts `insert` at the end of the root element read by
// `root` (which may be written empty, as <root/>).
workbook::Splice AtRootEnd(const RootReader& root, std::string insert) {
  if (root.empty) {
    // An empty root has no end tag to insert before, so its whole tag is rewritten: <sst
    // count="0"/> with <si/> becomes <sst count="0"><si/></sst>. `insert` is captured by value
    // because the edit runs after this function has returned.
    return {root.startOffset, root.startLength, [insert](std::string_view tag) {
              std::string open(tag);
              open.erase(open.size() - 2);  // "/>"
              // Without a blank, find_first_of gives npos and substr stops at the end of the
              // string, so "<x:sst" still gives "x:sst".
              std::string name = open.substr(1, open.find_first_of(" \t\r\n", 1) - 1);
              return open + ">" + insert + "</" + name + ">";
            }};
  }
  // Length 0 replaces nothing; the text lands just in front of the end tag.
  return {root.endOffset, 0, [insert](std::string_view) { return insert; }};
}

// Whether `text` holds a "_xHHHH_" that readers would turn into a character.
// Such a text is written as a shared string with the escape's own escape
// ("_x005F_"): every reader undoes that in the shared string table, while in
// an inline string some undo it (SheetJS) and others do not (openpyxl,
// ExcelJS), so no inline form reads back the same everywhere.
bool HoldsEscape(std::string_view text) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // The search goes on one byte later, so in "_x_x000D_" the escape at offset 2 is found although
  // the "_x" at 0 fails.
  for (auto at = text.find("_x"); at != std::string_view::npos; at = text.find("_x", at + 1)) {
    // The pattern is 7 bytes long; testing the length first keeps the indexes inside the text.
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
    // The 7-byte cut makes HoldsEscape judge this place alone and not a later escape.
    if (HoldsEscape(text.substr(at, 7))) {
      workbook::AppendEscaped(out, text.substr(done, at - done));
      out += "_x005F";
      // The escape's own underscore is left for the next piece: "a_x000D_" is written as "a",
      // "_x005F", then "_x000D_".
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

// Gives 0 for types without a date or time format; RowXml then leaves out the s attribute.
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

// Writes the cells in the order given, without sorting them. Text goes out as a shared or an
// inline string, and other types as a number.
std::string RowXml(std::int64_t rowNumber, const std::vector<WorkbookCell>& cells,
                   const StyleIndexes& styles, std::string_view prefix) {
  const std::string row = std::to_string(rowNumber);
  const std::string rowTag = Prefixed(prefix, "row");
  const std::string c = Prefixed(prefix, "c");
  const std::string v = Prefixed(prefix, "v");
  std::string out = "<" + rowTag + " r=\"" + row + "\">";
  for (const auto& cell : cells) {
    // An empty text leaves no cell behind, even if its column is in styles.shared.
    if (cell.type == CellType::Text && cell.text.empty()) {
      continue;
    }
    out += "<" + c + " r=\"" + workbook::ColumnName(cell.column) + row + "\"";
    // The lookup is by column, so `shared` fits one row of cells at a time. Column 3 in row 7 with
    // index 12 gives <c r="C7" t="s"><v>12</v></c>.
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
    // A date is stored as a plain number, and the style is what makes it show as a date: with
    // style 4, 45000.5 in B2 becomes <c r="B2" s="4"><v>45000.5</v></c>.
    const int style = StyleFor(cell.type, styles);
    if (style != 0) {
      out += " s=\"" + std::to_string(style) + "\"";
    }
    out += "><" + v + ">" + workbook::FormatNumber(cell.number) + "</" + v + "></" + c + ">";
  }
  out += "</" + rowTag + ">";
  return out;
}

// Starts at 1, so an empty row still gives a valid column. Empty texts count here although RowXml
// skips them.
int LastColumn(const std::vector<WorkbookCell>& cells) {
  int last = 1;
  for (const auto& cell : cells) {
    last = std::max(last, cell.column);
  }
  return last;
}

std::string NewStyles() {
  std::string s = kXmlHead;
  s += "<styleSheet xmlns=\"";
  s += kMain;
  s += "\"><numFmts count=\"3\">";
  // Custom formats start at 164, as lower ids belong to built-in ones. Date, time and date-time
  // get 164, 165 and 166, which the last three xf elements below refer to.
  long id = 164;
  for (const std::string_view code :
       {workbook::kDateCode, workbook::kTimeCode, workbook::kDateTimeCode}) {
    s += "<numFmt numFmtId=\"" + std::to_string(id++) + "\" formatCode=\"" + Escaped(code) + "\"/>";
  }
  // Readers refer to these lists by position, and the counts are kept by hand. The first two fills
  // are reserved, so the header's grey is fill 2. In cellXfs, 0 is plain, 1 the header, 2 the
  // right-aligned header, 3 right-aligned only, and 4 to 6 are date, time and date-time.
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

// The results are positions in the cellXfs of NewStyles; 0 means that no s attribute is needed.
int HeaderStyle(const HeaderCell& cell) {
  if (cell.styled) {
    return cell.rightAligned ? 2 : 1;
  }
  return cell.rightAligned ? 3 : 0;
}

// The header goes to row 1 and the cells to row 2. Without header cells row 1 is left out, but the
// data still stands in row 2.
std::string NewSheet(const HeaderRow& header, const std::vector<WorkbookCell>& row,
                     const StyleIndexes& styles) {
  int lastColumn = LastColumn(row);
  // The dimension must cover the wider row: a header up to column 5 over data up to column 3 gives
  // A1:E2.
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
  // The schema wants at least one col inside cols, and cols before sheetData.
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
      // Unlike in RowXml, an empty header cell is written, so that its fill and border show.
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

}  // namespace quorin::xlsx
