/*
 * Builds the XML of a spreadsheet as strings: content.xml and styles.xml of a new workbook, and
 * the rows and date styles that also go into an existing one. NewContent puts a document together
 * from DateStyles, a header row and RowXml, under the default prefixes that StandardNamespaces
 * declares; for an existing file the same helpers take its own prefixes and declarations. A cell
 * carries its value twice, as a typed attribute and as shown text in paragraphs. The functions
 * share no state, but the style names RowXml puts on cells must be the ones DateStyles defines.
 */
#include "ods/ods_new.h"

#include <initializer_list>

namespace quorin::ods {

// ---- writing ----------------------------------------------------------------------

std::string Two(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

std::string IsoDate(const LocalDateTime& at) {
  std::string year = std::to_string(at.year);
  // The ISO form needs four digits for the year: 5 March 987 becomes 0987-03-05.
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
  // Runs once per line and leaves after the one no break follows. Empty text therefore gives one
  // empty paragraph, and "a" with a line break after it gives two, the second empty.
  for (;;) {
    std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
    const std::string_view line =
        text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - lineStart);
    std::string content;
    // Everything before `done` is already in `content`; the characters from there to the next run
    // of blanks are escaped in one go.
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
      // One blank of a run stays a character only when it has a neighbour other than a tab on both
      // sides. "a b" keeps its blank, "a   b" becomes a blank and a text:s counting 2, and two
      // blanks at the start of a line become a text:s counting 2 with no blank kept.
      if (i > 0 && end < line.size() && line[i - 1] != '\t' && line[end] != '\t') {
        content += ' ';
        --run;
      }
      if (run > 0) {
        // A text:s without a count stands for one blank, so the attribute is written from 2 up.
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
    // A carriage return with a line feed after it is one break; either of them alone is a break
    // too. After a break at the very end, lineStart equals the text's size, for which substr gives
    // an empty line and does not throw.
    lineStart =
        lineEnd +
        (text[lineEnd] == '\r' && lineEnd + 1 < text.size() && text[lineEnd + 1] == '\n' ? 2 : 1);
  }
  return out;
}

// The cells of one row; `declarations` go on the row element.
std::string RowXml(const std::vector<WorkbookCell>& cells, const Prefixes& p,
                   std::string_view tablePrefix, const std::string& declarations) {
  // The table elements take the prefix of the table they go into, which may differ from p.table.
  // PlanInPlace calls this again and expects the same bytes at the start of its edited tail, so
  // the result must depend on the arguments alone.
  const std::string row = p.Name(std::string(tablePrefix), "table-row");
  const std::string cell = p.Name(std::string(tablePrefix), "table-cell");
  const std::string repeated = p.Name(std::string(tablePrefix), "number-columns-repeated");
  const std::string styleName = p.Name(std::string(tablePrefix), "style-name");
  const std::string valueType = p.Name(p.office, "value-type");
  const std::string para = p.Name(p.text, "p");
  std::string out = "<" + row + declarations + ">";
  // The next column to be written, from 1. A cell's place follows from its order in the row alone,
  // so the cells have to come in rising column order.
  int column = 1;
  bool any = false;
  for (const auto& c : cells) {
    // Skipped without moving `column`, so an empty text joins the gap before the next cell: after
    // a number in column 1 and an empty text in 2, a number in 4 gets a gap of 4 - 2 = 2. At the
    // end of the row it leaves nothing.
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
        // The attribute joins date and time with a T, as in 2024-03-05T07:08:09, while the shown
        // text has a blank there. In these patterns nn is the minutes, since mm is the month.
        out += "<" + cell + " " + styleName + "=\"" + kDateTimeStyle + "\" " + valueType +
               "=\"date\" " + p.Name(p.office, "date-value") + "=\"" + IsoDate(at) + "T" +
               FormatDateTime(at, "hh:nn:ss") + "\">";
        shown = FormatDateTime(at, "dd.mm.yyyy hh:nn:ss");
        break;
      case CellType::Time:
        // A time is stored as a duration: 7:08:09 becomes PT07H08M09S.
        out += "<" + cell + " " + styleName + "=\"" + kTimeStyle + "\" " + valueType +
               "=\"time\" " + p.Name(p.office, "time-value") + "=\"PT" + Two(at.hour) + "H" +
               Two(at.minute) + "M" + Two(at.second) + "S\">";
        shown = FormatDateTime(at, "hh:nn:ss");
        break;
    }
    // Only text can hold line breaks or runs of blanks. The other types show a single line whose
    // one possible blank, between date and time, stands between digits and is kept as it is.
    out += (c.type == CellType::Text ? CellParagraphs(shown, p)
                                     : "<" + para + ">" + Escaped(shown) + "</" + para + ">") +
           "</" + cell + ">";
  }
  // The format wants at least one cell in a row element, so a row with nothing to write gets an
  // empty one.
  if (!any) {
    out += "<" + cell + "/>";
  }
  out += "</" + row + ">";
  return out;
}

// One element stands for all `count` rows: 5 gives a single row repeated 5 times, and 1 leaves the
// attribute out. A count of 0 would still write one row, so a caller with none to write must not
// call this.
std::string EmptyRows(std::uint64_t count, const Prefixes& p, std::string_view tablePrefix) {
  const std::string t(tablePrefix);
  // Built with += : GCC 12 warns falsely (-Wrestrict, bug 105651) on
  // "<" + std::string at -O2 and above.
  std::string out = "<";
  out += p.Name(t, "table-row");
  if (count > 1) {
    out += ' ';
    out += p.Name(t, "number-rows-repeated");
    out += "=\"" + std::to_string(count) + '"';
  }
  out += "><";
  out += p.Name(t, "table-cell");
  out += "/></";
  out += p.Name(t, "table-row");
  out += '>';
  return out;
}

// Data styles and cell styles for the three date and time displays.
std::string DateStyles(const Prefixes& p, const std::set<std::string>& have) {
  // `have` holds the style names already in the document. An empty set gives all six styles, and
  // the declarations go on each one because each is an element of its own.
  const auto n = [&](std::string_view local) { return p.Name(p.number, local); };
  const auto s = [&](std::string_view local) { return p.Name(p.style, local); };
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict, bug 105651) on
  // "<" + std::string at -O2 and above.
  const auto cat = [](std::initializer_list<std::string_view> pieces) {
    // The pieces are views, some of them into temporary strings that live until the call ends, so
    // the result is copied into a string of its own.
    std::string out;
    for (const std::string_view piece : pieces) {
      out += piece;
    }
    return out;
  };
  // The long form shows two digits for a day or month and four for a year, which matches the text
  // RowXml writes into the cells.
  const std::string longStyle = cat({" ", n("style"), "=\"long\"/>"});
  const std::string day = cat({"<", n("day"), longStyle});
  const std::string month = cat({"<", n("month"), longStyle});
  const std::string year = cat({"<", n("year"), longStyle});
  const std::string hours = cat({"<", n("hours"), longStyle});
  const std::string minutes = cat({"<", n("minutes"), longStyle});
  const std::string seconds = cat({"<", n("seconds"), longStyle});
  const auto text = [&](std::string_view t) {
    return cat({"<", n("text"), ">", t, "</", n("text"), ">"});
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
    // The data style and the cell style are checked apart, so a file that kept only one of the
    // pair gets just the other. The data style goes first, ahead of the cell style that names it.
    if (have.count(item.dataStyle) == 0) {
      out += cat({"<", n(item.element), p.declarations, " ", s("name"), "=\"", item.dataStyle,
                  "\">", item.body, "</", n(item.element), ">"});
    }
    if (have.count(item.cellStyle) == 0) {
      out += cat({"<", s("style"), p.declarations, " ", s("name"), "=\"", item.cellStyle, "\" ",
                  s("family"), "=\"table-cell\" ", s("data-style-name"), "=\"", item.dataStyle,
                  "\"/>"});
    }
  }
  return out;
}

// Begins with a blank because it follows the root element's name directly.
std::string StandardNamespaces() {
  return " xmlns:office=\"" + std::string(kOffice) + "\" xmlns:style=\"" + std::string(kStyle) +
         "\" xmlns:text=\"" + std::string(kText) + "\" xmlns:table=\"" + std::string(kTable) +
         "\" xmlns:number=\"" + std::string(kNumber) + "\" xmlns:fo=\"" + std::string(kFo) + "\"";
}

// Null means the cell gets no style attribute. The three names must match the styles NewContent
// defines.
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
  // All the date styles go in, even when the first row has no date: an in-place append cannot add
  // one later and would fall back to a full rewrite.
  s += DateStyles(p, {});
  s += "</office:automatic-styles>";
  s += "<office:body><office:spreadsheet><table:table table:name=\"vaga\">";
  // Ten columns are declared, numbered from 1 as in wideColumns; a wide column past the tenth has
  // no effect.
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
    // Unlike in RowXml, an empty header cell is written, since it may still carry a style.
    if (cell.text.empty()) {
      s += "/>";
    } else {
      s += " office:value-type=\"string\">" + CellParagraphs(cell.text, p) + "</table:table-cell>";
    }
  }
  // Keeps the header as row 1 even when it has no cells, so the data starts in row 2.
  if (header.cells.empty()) {
    s += "<table:table-cell/>";
  }
  s += "</table:table-row>";
  // No declarations are needed, as the root has them all. Only closing tags follow this row, which
  // keeps the tail of the first in-place append short.
  s += RowXml(row, p, "table", "");
  s += "</table:table></office:spreadsheet></office:body></office:document-content>";
  return s;
}

std::string NewStyles() {
  // The svg namespace is declared here and not in StandardNamespaces because only the font
  // declaration uses it. The default style gives Arial 10pt to cells whose own style sets no font.
  return std::string(kXmlHead) + "<office:document-styles" + StandardNamespaces() +
         " xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\""
         " office:version=\"1.2\">"
         "<office:font-face-decls><style:font-face style:name=\"Arial\" svg:font-family=\"Arial\""
         " style:font-family-generic=\"swiss\"/></office:font-face-decls>"
         "<office:styles><style:default-style style:family=\"table-cell\">"
         "<style:text-properties style:font-name=\"Arial\" fo:font-size=\"10pt\"/>"
         "</style:default-style></office:styles></office:document-styles>";
}

}  // namespace quorin::ods
