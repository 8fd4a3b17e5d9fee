#include "xls/biff8_workbook.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "xls/biff8_sst.h"

namespace quorin {
namespace {

// The new stream is built of the BIFF8 pieces of its room.
using namespace biff8;

// The fonts and cell formats the new workbook brings.
constexpr std::uint16_t kBoldFont = 5;  // font 4 does not exist in BIFF
constexpr std::uint16_t kDefaultXf = 15;
constexpr std::uint16_t kStyled = 16, kStyledRight = 17, kRight = 18;

std::string BofRecord(std::uint16_t kind) {
  std::string bof;
  Put16(bof, kBiff8);
  Put16(bof, kind);
  Put16(bof, 0x0DBB);
  Put16(bof, 0x07CC);
  Put32(bof, 0);
  Put32(bof, 0x06);
  return Record(kBof, bof);
}

// The globals from BOF to the sheet's BOUNDSHEET, whose offset of the sheet
// (at `boundSheetAt` + 4) the caller sets once it is known.
std::string GlobalsHead(std::size_t& boundSheetAt) {
  std::string globals = BofRecord(kGlobalsKind);
  std::string codePage;
  Put16(codePage, 1200);  // UTF-16
  globals += Record(kCodePage, codePage);
  std::string window1;
  for (std::uint16_t v : {0, 0, 0x4000, 0x2000, 0x0038, 0, 0, 1, 0x0258})
    Put16(window1, v);
  globals += Record(kWindow1, window1);
  std::string dateMode;
  Put16(dateMode, 0);  // dates count from 1900
  globals += Record(kDateMode, dateMode);
  for (int i = 0; i < 4; ++i)
    globals += Record(kFont, FontBody(false));
  globals += Record(kFont, FontBody(true));  // index 5, kBoldFont
  for (int i = 0; i < 15; ++i)
    globals += Record(kXf, XfBody({.style = true}));
  globals += Record(kXf, XfBody({}));  // 15: the default cell style
  globals += Record(kXf, XfBody({.font = kBoldFont, .borders = true, .fill = true}));
  globals +=
      Record(kXf, XfBody({.font = kBoldFont, .horizontal = 3, .borders = true, .fill = true}));
  globals += Record(kXf, XfBody({.horizontal = 3}));
  std::string style;
  Put16(style, 0x8000);  // built-in style on XF 0: Normal
  style += '\0';
  style += '\xFF';
  globals += Record(kStyle, style);
  boundSheetAt = globals.size();
  std::string boundSheet;
  Put32(boundSheet, 0);  // set by the caller
  boundSheet += '\0';    // visible
  boundSheet += '\0';    // worksheet
  boundSheet += ShortText("vaga");
  globals += Record(kBoundSheet, boundSheet);
  return globals;
}

// The header's texts in the shared string table, with its EXTSST, for a
// table that starts at `at` in the stream; `headerStrings` gets each header
// cell's string number.
std::string SharedStrings(const HeaderRow& header, std::size_t at,
                          std::vector<std::uint32_t>& headerStrings) {
  std::string counts;
  Put32(counts, 0);
  Put32(counts, 0);
  SstWriter sst(counts, 0);
  std::vector<StringPlace> places;
  headerStrings.assign(header.cells.size(), 0);
  for (std::size_t i = 0; i < header.cells.size(); ++i) {
    const HeaderCell& cell = header.cells[i];
    if (cell.text.empty() || cell.column < 1 || cell.column > kMaxColumns)
      continue;
    BiffText text = ToBiffText(cell.text);
    if (text.units.size() > kMaxText)
      text.units.resize(kMaxText);
    headerStrings[i] = static_cast<std::uint32_t>(places.size());
    places.push_back(sst.Add(text));
  }
  std::string records;
  std::vector<std::size_t> recordStarts;
  for (std::size_t i = 0; i < sst.Bodies().size(); ++i) {
    std::string body = sst.Bodies()[i];
    if (i == 0) {
      Set32(body, 0, static_cast<std::uint32_t>(places.size()));
      Set32(body, 4, static_cast<std::uint32_t>(places.size()));
    }
    recordStarts.push_back(at + records.size());
    records += Record(i == 0 ? kSst : kContinue, body);
  }
  records += ExtSstRecord(places.size(), [&](std::size_t i) {
    return std::pair<std::size_t, std::size_t>{
        recordStarts[places[i].record] + 4 + places[i].offset, 4 + places[i].offset};
  });
  return records;
}

// COLINFO records for the wide columns.
std::string ColumnWidths(const HeaderRow& header) {
  std::string records;
  for (int column : header.wideColumns) {
    if (column < 1 || column > kMaxColumns)
      continue;
    std::string info;
    Put16(info, static_cast<std::uint16_t>(column - 1));
    Put16(info, static_cast<std::uint16_t>(column - 1));
    Put16(info, 20 * 256);
    Put16(info, 15);
    Put16(info, 0x0002);  // width set by the user
    Put16(info, 0);
    records += Record(kColInfo, info);
  }
  return records;
}

// The header row's cell records in column order, and the columns they span
// (0-based first, end one past the last).
struct HeaderCells {
  std::string records;
  int firstColumn = kMaxColumns;
  int endColumn = 0;
};

HeaderCells HeaderCellRecords(const HeaderRow& header,
                              const std::vector<std::uint32_t>& headerStrings) {
  HeaderCells out;
  std::vector<std::size_t> ordered(header.cells.size());
  for (std::size_t i = 0; i < ordered.size(); ++i)
    ordered[i] = i;
  std::stable_sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
    return header.cells[a].column < header.cells[b].column;
  });
  for (const std::size_t index : ordered) {
    const HeaderCell& cell = header.cells[index];
    if (cell.column < 1 || cell.column > kMaxColumns)
      continue;
    std::uint16_t xf = cell.styled ? (cell.rightAligned ? kStyledRight : kStyled)
                                   : (cell.rightAligned ? kRight : kDefaultXf);
    if (cell.text.empty() && xf == kDefaultXf)
      continue;
    std::string b;
    Put16(b, 0);
    Put16(b, static_cast<std::uint16_t>(cell.column - 1));
    Put16(b, xf);
    if (cell.text.empty()) {
      out.records += Record(kBlank, b);
    } else {
      Put32(b, headerStrings[index]);
      out.records += Record(kLabelSst, b);
    }
    out.firstColumn = std::min(out.firstColumn, cell.column - 1);
    out.endColumn = std::max(out.endColumn, cell.column);
  }
  return out;
}

std::string Window2Record() {
  std::string window2;
  Put16(window2, 0x06B6);  // grid, headers, zeros, outline symbols, selected, shown
  Put16(window2, 0);
  Put16(window2, 0);
  Put32(window2, 64);
  Put16(window2, 0);
  Put16(window2, 0);
  Put32(window2, 0);
  return Record(kWindow2, window2);
}

// The sheet "vaga" from BOF to EOF, holding the header row.
std::string SheetRecords(const HeaderRow& header, const std::vector<std::uint32_t>& headerStrings) {
  std::string sheet = BofRecord(kWorksheetKind);
  std::string defColWidth;
  Put16(defColWidth, 8);
  sheet += Record(kDefColWidth, defColWidth);
  sheet += ColumnWidths(header);
  const HeaderCells cells = HeaderCellRecords(header, headerStrings);
  const bool empty = cells.records.empty();
  std::string dims;
  Put32(dims, 0);
  Put32(dims, empty ? 0 : 1);
  Put16(dims, static_cast<std::uint16_t>(empty ? 0 : cells.firstColumn));
  Put16(dims, static_cast<std::uint16_t>(cells.endColumn));
  Put16(dims, 0);
  sheet += Record(kDimensions, dims);
  if (!empty) {
    sheet += RowRecord(0, static_cast<std::uint16_t>(cells.firstColumn),
                       static_cast<std::uint16_t>(cells.endColumn));
    sheet += cells.records;
  }
  sheet += Window2Record();
  sheet += Record(kEof, {});
  return sheet;
}

}  // namespace

std::string NewWorkbookStream(const HeaderRow& header) {
  std::size_t boundSheetAt = 0;
  std::string globals = GlobalsHead(boundSheetAt);
  std::vector<std::uint32_t> headerStrings;
  globals += SharedStrings(header, globals.size(), headerStrings);
  globals += Record(kEof, {});
  const std::string sheet = SheetRecords(header, headerStrings);
  Set32(globals, boundSheetAt + 4, static_cast<std::uint32_t>(globals.size()));
  return globals + sheet;
}

}  // namespace quorin
