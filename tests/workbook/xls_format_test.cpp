// The .xls format: new workbooks and appends read back by python3-xlrd and
// LibreOffice, foreign workbooks (LibreOffice, xlwt, an Excel-shaped one
// built here record by record), the full sheet and damaged files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorin/xls_format.h"
#include "support/test_support.h"
#include "support/xls_readers.h"
#include "xls/biff8_workbook.h"
#include "xls/compound_file.h"

namespace quorin {
namespace {

using test::StartingWith;
using test::TestFolder;

// 9 December 2025 12:00:00 and 6:30:15 as serial dates.
constexpr double kNoonSerial = 46000.5;
// Works out to 23415 / 86400 = 0.27100694444444445, the value SampleFacts expects digit for digit;
// the .0 keeps the division out of integers, where it would give 0.
constexpr double kTimeSerial = (6 * 3600 + 30 * 60 + 15) / 86400.0;

// Columns count from 1, as in the reader facts. The text is taken by value and moved in, so the
// long strings of the text tests are not copied a second time here.
WorkbookCell Cell(int column, CellType type, double number, std::string text = "") {
  WorkbookCell cell;
  cell.column = column;
  cell.type = type;
  cell.number = number;
  cell.text = std::move(text);
  return cell;
}

// One row with every cell type the tests write, plus an empty text in column 3. Tests that append
// several rows pass a different weight for each, so that a row in the wrong place or written twice
// shows up.
std::vector<WorkbookCell> SampleRow(double weight = 12.5) {
  return {
      Cell(1, CellType::Number, weight),        Cell(2, CellType::Text, 0, "kg čšž €"),
      Cell(3, CellType::Text, 0, ""),  // stays empty
      Cell(4, CellType::DateTime, kNoonSerial), Cell(5, CellType::Date, 46000),
      Cell(6, CellType::Time, kTimeSerial),     Cell(7, CellType::Number, -999),
  };
}

// The cells of SampleRow as XlrdFacts gives them, in row `row` of sheet `sheet`.
std::vector<std::string> SampleFacts(int sheet, int row, const std::string& weight = "12.5") {
  // Gives six lines for the seven cells of SampleRow: column 3 has none, because an empty text
  // must leave no cell. The tests compare whole vectors, so a stray blank in column 3 fails them
  // as well.
  std::string at = "cell " + std::to_string(sheet) + "!" + std::to_string(row) + ",";
  return {
      at + "1 number " + weight,
      at + "2 text kg čšž €",
      at + "4 date 46000.5 fmt=dd\\.mm\\.yyyy hh:mm:ss",
      at + "5 date 46000.0 fmt=dd\\.mm\\.yyyy",
      at + "6 date 0.27100694444444445 fmt=hh:mm:ss",
      at + "7 number -999.0",
  };
}

// The same row as LibreOffice shows it in CSV.
const std::string kSampleCsv = "12.5,kg čšž €,,09.12.2025 12:00:00,09.12.2025,06:30:15,-999";

// --- BIFF8 and compound file bytes, for fixtures built record by record ---

std::string U16(std::uint16_t v) {
  // Little-endian, low byte first: 0x0809 becomes 09 08. The braces build the string from two
  // characters, so zero bytes are kept, which a C string would cut off.
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
// Low half first, so 0x00010203 comes out as 03 02 01 00.
std::string U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16));
}
// Reads from the highest byte down, so the value is little-endian on any host. The cast to
// unsigned char keeps bytes above 0x7F from being sign-extended into the upper bits. There is no
// range check: the caller needs pos + 4 <= s.size().
std::uint32_t Get32(const std::string& s, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t Get16(const std::string& s, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[pos]) |
                                    (static_cast<unsigned char>(s[pos + 1]) << 8));
}
// Replaces four bytes by four, so positions already noted elsewhere in the stream stay right. The
// fixtures rely on this to fill in positions after the fact.
void Set32(std::string& s, std::size_t pos, std::uint32_t v) {
  s.replace(pos, 4, U32(v));
}
// A BIFF8 string with a 16-bit length: count, a zero flag byte for one byte per character, then
// the characters. "beta" gives 04 00 00 62 65 74 61. Because the count is in bytes, only
// single-byte characters are right here.
std::string Text8(const std::string& ascii) {
  return U16(static_cast<std::uint16_t>(ascii.size())) + '\0' + ascii;
}

// Grows a stream record by record. Each record is a 2-byte type, a 2-byte body length and the
// body, and Add returns where its header starts. A field of the body is therefore at that result +
// 4 + its offset, which is how positions are filled in later.
struct BiffStream {
  std::string bytes;
  std::size_t Add(std::uint16_t type, const std::string& body) {
    std::size_t at = bytes.size();
    bytes += U16(type) + U16(static_cast<std::uint16_t>(body.size())) + body;
    return at;
  }
};

// The kind tells what the substream holds: 0x0005 workbook globals, 0x0010 a worksheet, 0x0020 a
// chart. The body is 16 bytes, so the whole record takes 20, and the version stands at offset 4 of
// the record; the tests for refused streams use both numbers.
std::string Bof(std::uint16_t kind, std::uint16_t version = 0x0600) {
  return U16(version) + U16(kind) + U16(0x0DBB) + U16(0x07CC) + U32(0) + U32(6);
}
// Style and cell formats differ only in the third field: 0xFFF5 marks a style XF without a parent,
// 0x0001 a locked cell XF whose parent is style 0.
std::string XfRecord(bool style) {
  return U16(0) + U16(0) + U16(style ? 0xFFF5 : 0x0001) + U32(0x20) + U32(0) + U32(0) + U16(0x20C0);
}
// Every cell of the fixture uses XF 15. That is the first and only cell format, since
// BuildExcelShaped writes fifteen style XFs (0 to 14) before it. Row and column count from 0 here,
// while the reader facts count from 1.
std::string CellHead(std::uint16_t row, std::uint16_t col) {
  return U16(row) + U16(col) + U16(15);
}
// The double goes in as its IEEE 754 bits, low half first, which together with U32 gives the eight
// little-endian bytes a NUMBER record holds.
std::string NumberBody(std::uint16_t row, std::uint16_t col, double v) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  return CellHead(row, col) + U32(static_cast<std::uint32_t>(bits)) +
         U32(static_cast<std::uint32_t>(bits >> 32));
}
// The columns are [first, end). BuildExcelShaped passes 0, 0, so its ROW records claim no cells
// and say nothing about which rows are occupied.
std::string RowBody(std::uint16_t row, std::uint16_t first, std::uint16_t end) {
  return U16(row) + U16(first) + U16(end) + U16(0xFF) + U16(0) + U16(0) + U32(0x100);
}

// A workbook shaped like the ones Excel writes, which LibreOffice does not:
// INDEX and DBCELL lookups in both sheets, a shared string table with its
// EXTSST positions, and in the second (selected) sheet ROW records down to
// the sheet's last row, DIMENSIONS claiming the whole sheet, a formatted
// blank cell as the last occupied cell, a formula with its cached string and
// an embedded chart whose cached series values sit in rows far below.
std::string BuildExcelShaped(int selectedTab = 1, bool secondIsChart = false,
                             bool formulaLast = false, const std::string& format = "0.000") {
  // Positions that are not known yet are first written as zero and set once the target exists:
  // each BOUNDSHEET's sheet position, and in each INDEX the position of DEFCOLWIDTH and of every
  // DBCELL. A record added or resized here needs no other change as long as that order is kept.
  BiffStream s;
  s.Add(0x0809, Bof(0x0005));
  s.Add(0x0042, U16(1200));
  // WINDOW1 holds the active tab, counted from 0, in its sixth field. This is what picks the sheet
  // that an append goes to: 1 means "Meritve", 0 means "Prvi".
  s.Add(0x003D, U16(0) + U16(0) + U16(0x4000) + U16(0x2000) + U16(0x38) +
                    U16(static_cast<std::uint16_t>(selectedTab)) + U16(0) + U16(1) + U16(0x258));
  // The lengths are passed with the literals because they contain zero bytes; without them the
  // strings would end at the first one and the record would be too short.
  for (int i = 0; i < 4; ++i) {
    s.Add(0x0031, U16(200) + U16(0) + U16(0x7FFF) + U16(400) + U16(0) + std::string("\0\2\0\0", 4) +
                      std::string("\5\0Arial", 7));
  }
  // Number 164 is the first one open to a workbook's own formats; lower numbers belong to the
  // built-in ones.
  s.Add(0x041E, U16(164) + Text8(format));
  for (int i = 0; i < 15; ++i)
    s.Add(0x00E0, XfRecord(true));
  // The sixteenth XF, index 15, which CellHead refers to. It has to come after the fifteen style
  // XFs or the cells would point at a style.
  s.Add(0x00E0, XfRecord(false));
  s.Add(0x0293, U16(0x8000) + std::string("\0\xFF", 2));
  // The body is 12 bytes: 4 for the position, 2 for visibility and type, 6 for the name. A later
  // test finds this record by its header bytes 85 00 0C 00, so a name of another length would
  // break that search.
  std::size_t sheet1Ref =
      s.Add(0x0085, U32(0) + std::string("\0\0", 2) + std::string("\4\0Prvi", 6));
  // The second byte after the position is the sheet type: 2 for a chart sheet, 0 for a worksheet.
  // This body is 15 bytes because of the longer name.
  std::size_t sheet2Ref =
      s.Add(0x0085, U32(0) + std::string("\0", 1) + std::string(secondIsChart ? "\2" : "\0", 1) +
                        std::string("\7\0Meritve", 9));
  // The strings start after the 4-byte header and the two 4-byte counts, so the first one lies at
  // sst + 12. EXTSST below gives that place twice, as a position in the stream and as the offset
  // 12 within the record; 8 is the number of strings per bucket, so two strings need one entry.
  std::size_t sst = s.Add(0x00FC, U32(3) + U32(2) + Text8("alfa") + Text8("beta"));
  s.Add(0x00FF, U16(8) + U32(static_cast<std::uint32_t>(sst + 12)) + U16(12) + U16(0));
  s.Add(0x000A, "");

  // One sheet: rows [0, rowEnd) each with a ROW record, `cells(row)` giving
  // the cell records of a row, in blocks of 32 rows closed by DBCELL.
  auto addSheet = [&](std::size_t ref, std::uint32_t rowEnd,
                      const std::function<std::string(std::uint16_t)>& cells,
                      const std::string& tail) {
    // Has to run before the BOF is added, while the size of the stream is still the position of
    // the new sheet. The + 4 skips the header of the BOUNDSHEET record.
    Set32(s.bytes, ref + 4, static_cast<std::uint32_t>(s.bytes.size()));
    s.Add(0x0809, Bof(0x0010));
    // Rounds up: 2 rows give 33 / 32 = 1 block, 65536 rows give 2048. Together these are the 2049
    // DBCELL records the test of the Excel-shaped workbook counts.
    std::uint32_t blocks = (rowEnd + 31) / 32;
    // Four fixed fields, 16 bytes, then one position per block. With 2048 blocks the body is 16 +
    // 8192 = 8208 bytes, which still fits the 8224 bytes a BIFF8 record may hold.
    std::string indexBody = U32(0) + U32(0) + U32(rowEnd) + U32(0);
    for (std::uint32_t b = 0; b < blocks; ++b)
      indexBody += U32(0);
    std::size_t index = s.Add(0x020B, indexBody);
    std::size_t defColWidth = s.Add(0x0055, U16(8));
    // Offset 12 in the INDEX body is its fourth field, the position of the DEFCOLWIDTH record.
    Set32(s.bytes, index + 4 + 12, static_cast<std::uint32_t>(defColWidth));
    // DIMENSIONS gives rows [0, rowEnd) and columns [0, 3). For the second sheet it claims all
    // 65536 rows although only the first few hold cells, so code that trusted it would find the
    // sheet full.
    s.Add(0x0200, U32(0) + U32(rowEnd) + U16(0) + U16(3) + U16(0));
    // The order within a block is fixed by the lookups: all its ROW records, then all its cells,
    // then the DBCELL that closes it.
    for (std::uint32_t b = 0; b < blocks; ++b) {
      std::size_t firstRow = s.bytes.size();
      // The last block can be short: with 2 rows it ends at 2 and not at 32.
      std::uint32_t end = std::min(rowEnd, (b + 1) * 32);
      for (std::uint32_t r = b * 32; r < end; ++r)
        s.Add(0x0208, RowBody(static_cast<std::uint16_t>(r), 0, 0));
      for (std::uint32_t r = b * 32; r < end; ++r)
        s.bytes += cells(static_cast<std::uint16_t>(r));
      // DBCELL holds the distance back from itself to the first ROW record of the block, which
      // stays right when the whole sheet moves. INDEX holds the position of the DBCELL counted
      // from the start of the stream, which has to change with every byte inserted before it.
      std::size_t dbcell = s.bytes.size();
      s.Add(0x00D7, U32(static_cast<std::uint32_t>(dbcell - firstRow)));
      Set32(s.bytes, index + 4 + 16 + 4 * b, static_cast<std::uint32_t>(dbcell));
    }
    // The tail comes after the last DBCELL and before the sheet's own WINDOW2 and EOF, so no
    // lookup covers it.
    s.bytes += tail;
    s.Add(0x023E, U16(0x06B6) + U16(0) + U16(0) + U32(64) + U16(0) + U16(0) + U32(0));
    s.Add(0x000A, "");
  };
  // Gives a record as loose bytes for the callbacks and the chart, which return what addSheet then
  // puts in place. Such bytes must hold no position within the stream, since they do not know
  // where they will end up.
  auto record = [](std::uint16_t type, const std::string& body) {
    BiffStream r;
    r.Add(type, body);
    return r.bytes;
  };
  // The unselected sheet: one shared string and one number, with lookups that must still be right
  // after an append to the other sheet.
  addSheet(
      sheet1Ref, 2,
      [&](std::uint16_t row) {
        if (row == 0)
          return record(0x00FD, CellHead(0, 0) + U32(0));  // "alfa"
        return record(0x0203, NumberBody(1, 0, 3.5));
      },
      "");
  // A chart sheet is just a BOF of kind 0x0020 and an EOF, without rows or INDEX. The function
  // returns here, so formulaLast has no effect together with secondIsChart.
  if (secondIsChart) {
    Set32(s.bytes, sheet2Ref + 4, static_cast<std::uint32_t>(s.bytes.size()));
    s.Add(0x0809, Bof(0x0020));
    s.Add(0x000A, "");
    return s.bytes;
  }
  // An embedded chart is a BOF to EOF substream inside the sheet's own. Its NUMBER and LABEL
  // records look like cells of rows 9000 and 9001, so a search for the last row has to skip nested
  // substreams, and the first EOF it meets is not the end of the sheet.
  std::string chart = record(0x0809, Bof(0x0020)) + record(0x0203, NumberBody(9000, 0, 1.0)) +
                      record(0x0204, CellHead(9001, 0) + Text8("serija")) + record(0x000A, "");
  // 65536 is the most rows a sheet has; the highest row number, 65535, just fits the 16 bits of
  // the row fields.
  addSheet(
      sheet2Ref, 65536,
      [&](std::uint16_t row) -> std::string {
        switch (row) {
          case 0:
            return record(0x00FD, CellHead(0, 0) + U32(1));  // "beta"
          case 1:
            // An RK value with its two low flag bits clear is the upper half of a double:
            // 0x40240000 followed by 32 zero bits is 10.0.
            return record(0x027E, CellHead(1, 0) + U32(0x40240000u));  // RK 10.0
          // The result field ends in FF FF and starts with 00, which marks a text result kept in
          // the next record. The formula itself is four bytes: token 0x17 for a string, length 1,
          // flag 0 and the letter x. The cell is B3, so it shows up in the facts as row 3, column
          // 2.
          case 2:
            // ="x": a formula with its cached text result in the STRING record after it.
            return record(0x0006, CellHead(2, 1) + U32(0) + U32(0xFFFF0000u) + U16(0) + U32(0) +
                                      U16(4) + std::string("\x17\1\0x", 4)) +
                   record(0x0207, Text8("x"));
          case 3:
            // Without the blank cell the formula and its STRING record are the last occupied row,
            // and the appended row belongs in row 4 instead of row 5.
            if (formulaLast)
              return "";
            return record(0x0201, CellHead(3, 2));  // formatting only: still an occupied row
          default:
            return "";
        }
      },
      chart);
  return s.bytes;
}

// Puts the stream under the name "Workbook" first and then any further streams in the order given.
// Both arguments are taken over by moving, so the large fixture stream is not copied again inside.
CompoundFile WorkbookFile(std::string stream, std::vector<CompoundEntry> more = {}) {
  CompoundFile file;
  CompoundEntry workbook;
  workbook.name = "Workbook";
  workbook.data = std::move(stream);
  file.entries.push_back(std::move(workbook));
  for (CompoundEntry& entry : more)
    file.entries.push_back(std::move(entry));
  return file;
}

// Takes the last line of XlsStreamFaults, the "records ..." summary. It carries the counts of
// formats, INDEX and DBCELL records besides the XFs, so comparing two of these lines compares all
// four. A result of one line means that no fault stands before the summary.
std::string XfCountLine(const std::filesystem::path& file) {
  std::vector<std::string> lines = test::XlsStreamFaults(file);
  return lines.empty() ? "" : lines.back();
}

// --- new workbooks ---

TEST(XlsFormatTest, NewWorkbookHasFormattedHeaderAndFirstRecordInRowTwo) {
  TestFolder folder;
  auto format = MakeXlsFormat();
  // Names in slots 1, 3 and 5: n = 3 styled cells; slot 4 is a date-time
  // (wide, right-aligned), slot 5 a number beyond n (plain, right-aligned).
  HeaderRow header;
  // Slot 2 has a style but no text, and slot 4 only an alignment. Both must come out as blank
  // cells that carry their format, rather than being left out as an empty text in a data row is.
  header.cells = {{.column = 1, .text = "Teža", .styled = true, .rightAligned = true},
                  {.column = 2, .text = "", .styled = true},
                  {.column = 3, .text = "Enota", .styled = true},
                  {.column = 4, .text = "", .rightAligned = true},
                  {.column = 5, .text = "Cas", .rightAligned = true}};
  header.wideColumns = {4};
  format->Create(test::NativeFiles(), folder / "new.xls", header, {SampleRow()});

  std::vector<std::string> facts = test::XlrdFacts(folder / "new.xls", true);
  EXPECT_EQ(StartingWith(facts, "sheet"), std::vector<std::string>{"sheet 1 vaga"});
  EXPECT_EQ(facts.back(), "active vaga");
  EXPECT_EQ(StartingWith(facts, "cell 1!1,"),
            (std::vector<std::string>{"cell 1!1,1 text Teža", "cell 1!1,2 blank ",
                                      "cell 1!1,3 text Enota", "cell 1!1,4 blank ",
                                      "cell 1!1,5 text Cas"}));
  EXPECT_EQ(
      StartingWith(facts, "style 1!1,"),
      (std::vector<std::string>{"style 1!1,1 weight=700 fill=1,192,192,192 top=1 bottom=1 align=3",
                                "style 1!1,2 weight=700 fill=1,192,192,192 top=1 bottom=1 align=0",
                                "style 1!1,3 weight=700 fill=1,192,192,192 top=1 bottom=1 align=0",
                                "style 1!1,4 weight=400 fill=0,0,0,0 top=0 bottom=0 align=3",
                                "style 1!1,5 weight=400 fill=0,0,0,0 top=0 bottom=0 align=3"}));
  // Comparing with the complete list also shows that no other column got a width of its own.
  EXPECT_EQ(StartingWith(facts, "width"), std::vector<std::string>{"width 1!4 20"});
  EXPECT_EQ(StartingWith(facts, "cell 1!2,"), SampleFacts(1, 2));
  // Nothing may follow the one record, which has to stand in row 2 directly below the header.
  EXPECT_TRUE(StartingWith(facts, "cell 1!3,").empty());

  // A second reader that shares no code with the first: a file that xlrd forgives but LibreOffice
  // reads differently is caught here.
  std::map<std::string, std::string> csv =
      test::LibreOfficeSheetsCsv(folder / "new.xls", folder.Path());
  // Has to come before csv["vaga"], since the index operator would quietly add an empty entry for
  // a missing sheet.
  ASSERT_EQ(csv.count("vaga"), 1u);
  // The header line has seven fields, two of them empty at the end, because CSV rows are filled up
  // to the widest row, the data row with its seven columns.
  EXPECT_EQ(csv["vaga"], "Teža,,Enota,,Cas,,\n" + kSampleCsv + "\n");
}

TEST(XlsFormatTest, NewWorkbookWithoutNamesLeavesFirstRowEmpty) {
  TestFolder folder;
  // Row 1 stays reserved for names even when there are none, so the first record is in row 2
  // either way and later appends need no special case.
  MakeXlsFormat()->Create(test::NativeFiles(), folder / "bare.xls", HeaderRow{}, {SampleRow()});
  std::vector<std::string> facts = test::XlrdFacts(folder / "bare.xls", true);
  EXPECT_TRUE(StartingWith(facts, "cell 1!1,").empty());
  EXPECT_TRUE(StartingWith(facts, "width").empty());
  EXPECT_EQ(StartingWith(facts, "cell 1!2,"), SampleFacts(1, 2));
}

TEST(XlsFormatTest, AppendsGoBelowTheLastRowAndReuseTheirStyles) {
  TestFolder folder;
  auto format = MakeXlsFormat();
  HeaderRow header;
  header.cells = {{.column = 1, .text = "Teza", .styled = true}};
  format->Create(test::NativeFiles(), folder / "a.xls", header, {SampleRow(1)});
  format->Append(test::NativeFiles(), folder / "a.xls", folder / "b.xls", {SampleRow(2)});
  // The baseline is taken after the first append. Two more appends of the same kinds of cells
  // follow, and neither may add a format or a style.
  std::string afterFirst = XfCountLine(folder / "b.xls");
  format->Append(test::NativeFiles(), folder / "b.xls", folder / "c.xls", {SampleRow(3)});
  format->Append(test::NativeFiles(), folder / "c.xls", folder / "d.xls", {SampleRow(4)});

  std::vector<std::string> facts = test::XlrdFacts(folder / "d.xls");
  // Row 2 holds the record from Create and rows 3 to 5 those of the appends, so row r has the
  // weight r - 1: row 4 reads as 3.0.
  for (int row = 2; row <= 5; ++row) {
    std::vector<std::string> expected = SampleFacts(1, row, std::to_string(row - 1) + ".0");
    EXPECT_EQ(StartingWith(facts, "cell 1!" + std::to_string(row) + ","), expected)
        << "row " << row;
  }
  // Formats and styles are added once, then found again: a file that grew
  // an XF per append would reach the 4,050-style limit.
  EXPECT_EQ(XfCountLine(folder / "d.xls"), afterFirst);
  // One line is the summary alone, so three appends in a row have left no fault in the stream.
  EXPECT_EQ(test::XlsStreamFaults(folder / "d.xls").size(), 1u);
}

TEST(XlsFormatTest, TextCellsKeepEveryCharacter) {
  struct Case {
    std::string text;
    std::string shown;
  };
  std::vector<Case> cases = {
      {"A17", "A17"},
      {"Žiga Šeško čevapčiči", "Žiga Šeško čevapčiči"},  // 8-bit form
      {"漢字 and €", "漢字 and €"},                      // 16-bit form
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},        // repaired, not refused
      {std::string(8000, 'x'), std::string(8000, 'x')},  // fits one record
  };
  // As long as a cell's text can be, 8-bit and 16-bit: the shared strings
  // go on in CONTINUE records.
  std::string wide;
  // Each turn adds one character that takes two bytes in UTF-8. The text is thus 65534 bytes long
  // but exactly 32767 characters, which shows that the limit counts characters.
  for (int i = 0; i < 32767; ++i)
    wide += "č";
  cases.push_back({std::string(32767, 'x'), std::string(32767, 'x')});
  cases.push_back({wide, wide});
  // A short text after the long ones: if a CONTINUE break were counted wrongly, the reader would
  // start this string at the wrong byte.
  cases.push_back({"za dolgimi", "za dolgimi"});
  TestFolder folder;
  std::vector<WorkbookCell> row;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All texts go side by side into one row, case i into column i + 1, so they share a single
    // string table.
    row.push_back(Cell(static_cast<int>(i) + 1, CellType::Text, 0, cases[i].text));
  }
  MakeXlsFormat()->Create(test::NativeFiles(), folder / "t.xls", HeaderRow{}, {row});
  std::vector<std::string> facts = test::XlrdFacts(folder / "t.xls");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The expected line uses `shown` and not `text`, as the invalid byte comes back as the
    // replacement character U+FFFD, EF BF BD in UTF-8.
    std::string expected = "cell 1!2," + std::to_string(i + 1) + " text " + cases[i].shown;
    EXPECT_EQ(StartingWith(facts, "cell 1!2," + std::to_string(i + 1) + " "),
              std::vector<std::string>{expected})
        << "case " << i;
  }
}

TEST(XlsFormatTest, RowThatCannotBeWrittenIsRefused) {
  struct Case {
    const char* name;
    WorkbookCell cell;
  };
  // Both cases are one step over a limit: 32768 characters where 32767 fit, and column 257 where a
  // sheet has 256. The long text right at the limit is accepted in the test before this one.
  const std::vector<Case> cases = {
      {"text longer than a cell holds", Cell(1, CellType::Text, 0, std::string(32768, 'x'))},
      {"column beyond the sheet", Cell(257, CellType::Number, 1)},
  };
  for (const Case& c : cases) {
    TestFolder folder;
    EXPECT_THROW(
        MakeXlsFormat()->Create(test::NativeFiles(), folder / "x.xls", HeaderRow{}, {{c.cell}}),
        WorkbookWriteError)
        << c.name;
  }
}

TEST(XlsFormatTest, WriteFailuresAreReported) {
  TestFolder folder;
  // A full disk shows only when the buffered bytes go out.
  for (const std::filesystem::path& target :
       {std::filesystem::path("/dev/full"), folder / "ni-mape" / "x.xls"}) {
    // The two targets fail at different moments: /dev/full opens normally and refuses the bytes,
    // while the second path cannot be opened at all because its folder does not exist. Both must
    // arrive as the same exception.
    EXPECT_THROW(MakeXlsFormat()->Create(test::NativeFiles(), target, HeaderRow{}, {SampleRow()}),
                 WorkbookWriteError)
        << target;
  }
}

// --- foreign workbooks ---

// Two sheets, the second selected, styles of their own: xlwt writes it and
// LibreOffice saves it again, so the file is LibreOffice's own output.
std::filesystem::path LibreOfficeWorkbook(const TestFolder& folder,
                                          bool emptySelectedSheet = false) {
  // The script is put together from parts so that the cells of the second sheet can be left out.
  // Its lines start at the margin because Python would take any indentation as a block.
  std::string script = R"(
import xlwt
b = xlwt.Workbook()
first = b.add_sheet("Prvi")
second = b.add_sheet("Meritve")
bold = xlwt.easyxf("font: bold on; pattern: pattern solid, fore_colour yellow; borders: bottom thick")
date = xlwt.easyxf(num_format_str="yyyy-mm-dd")
first.write(0, 0, "Naslov", bold)
first.write(0, 1, 3.25)
first.write(1, 0, "drugi")
first.write(1, 1, 45000.25, date)
first.col(0).width = 6000
)";
  // With the cells, the last written row is a styled cell without a value in row index 3. It is
  // occupied only by its formatting, so the next free row is the fifth.
  if (!emptySelectedSheet) {
    script += R"(
second.write(0, 0, "Teza", bold)
second.write(0, 1, "Opis", bold)
second.write(1, 0, 10.5)
second.write(1, 1, "prvi")
second.write(2, 0, 11)
second.write(3, 1, None, bold)
)";
  }
  // The sheet has to be selected and active, and the first one deselected, for an append to have
  // one clear target.
  script += R"(
second.set_selected(True)
first.set_selected(False)
b.set_active_sheet(1)
b.save(")" + (folder / "xlwt.xls").string() +
            "\")\n";
  test::RunPython(script);
  return test::LibreOfficeConvert(folder / "xlwt.xls", "MS Excel 97", "xls", folder.Path());
}

TEST(XlsFormatTest, LibreOfficeWorkbookGetsRowInSelectedSheetAndKeepsTheRest) {
  TestFolder folder;
  std::filesystem::path source = LibreOfficeWorkbook(folder);
  // Read with styles, so the comparison further down covers fonts, fills, borders and widths as
  // well as values.
  std::vector<std::string> before = test::XlrdFacts(source, true);
  ASSERT_EQ(before.back(), "active Meritve");
  std::map<std::string, std::string> csvBefore = test::LibreOfficeSheetsCsv(source, folder.Path());

  // Kept to show that an append only writes to its target: the source must be the same byte for
  // byte afterwards.
  std::string sourceBytes = test::ReadWholeFile(source);
  MakeXlsFormat()->Append(test::NativeFiles(), source, folder / "out.xls", {SampleRow()});
  EXPECT_EQ(test::ReadWholeFile(source), sourceBytes);

  std::vector<std::string> after = test::XlrdFacts(folder / "out.xls", true);
  EXPECT_EQ(after.back(), "active Meritve");
  // The formatted blank in row 4 is the last occupied row.
  EXPECT_EQ(StartingWith(after, "cell 2!5,"), SampleFacts(2, 5));
  // Everything that was there reads back as it was, styles included.
  for (const std::string& line : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << "lost: " << line;
  }
  // Each new cell adds a cell line and a style line, so six cells add 12 lines. Together with the
  // loop above, which finds every old line again, this rules out that anything else was added.
  EXPECT_EQ(after.size(), before.size() + 2 * SampleFacts(2, 5).size());

  std::map<std::string, std::string> csvAfter =
      test::LibreOfficeSheetsCsv(folder / "out.xls", folder.Path());
  EXPECT_EQ(csvAfter["Prvi"], csvBefore["Prvi"]);
  // The older rows now show seven fields because the new row is the widest. The line of bare
  // commas is row 4 with its formatted blank.
  EXPECT_EQ(csvAfter["Meritve"],
            "Teza,Opis,,,,,\n10.5,prvi,,,,,\n11,,,,,,\n,,,,,,\n" + kSampleCsv + "\n");

  // The other streams of the container come across byte for byte.
  CompoundFile original = ReadCompoundFile(sourceBytes);
  CompoundFile written = ReadCompoundFile(test::ReadWholeFile(folder / "out.xls"));
  ASSERT_EQ(written.entries.size(), original.entries.size());
  for (const CompoundEntry& entry : original.entries) {
    // Streams are matched by name, so their order in the container may change.
    auto same = std::find_if(written.entries.begin(), written.entries.end(),
                             [&](const CompoundEntry& e) { return e.name == entry.name; });
    ASSERT_NE(same, written.entries.end()) << entry.name;
    // Only the Workbook stream is meant to differ, as it holds the new row.
    if (entry.name != "Workbook") {
      EXPECT_EQ(same->data, entry.data) << entry.name;
    }
  }
  EXPECT_EQ(test::XlsStreamFaults(folder / "out.xls").size(), 1u);
}

TEST(XlsFormatTest, EmptySelectedSheetGetsFirstRecordInRowTwo) {
  TestFolder folder;
  std::filesystem::path source = LibreOfficeWorkbook(folder, true);
  MakeXlsFormat()->Append(test::NativeFiles(), source, folder / "out.xls", {SampleRow()});
  std::vector<std::string> facts = test::XlrdFacts(folder / "out.xls");
  EXPECT_TRUE(StartingWith(facts, "cell 2!1,").empty());
  // The prefix names no row, so the comparison covers the whole sheet: these six cells are all it
  // contains.
  EXPECT_EQ(StartingWith(facts, "cell 2!"), SampleFacts(2, 2));
}

TEST(XlsFormatTest, XlwtWorkbookGetsRowBelowItsLastRow) {
  TestFolder folder;
  // This file comes straight from xlwt without a pass through LibreOffice. Row indices 0 to 299
  // are rows 1 to 300, which spans several blocks of 32 rows, and the new record belongs in row
  // 301.
  test::RunPython(R"(
import xlwt
b = xlwt.Workbook()
s = b.add_sheet("List1")
for r in range(300):
    s.write(r, 0, r)
    s.write(r, 1, "vrstica %d" % r)
b.save(")" + (folder / "x.xls").string() +
                  "\")\n");
  MakeXlsFormat()->Append(test::NativeFiles(), folder / "x.xls", folder / "out.xls", {SampleRow()});
  std::vector<std::string> facts = test::XlrdFacts(folder / "out.xls");
  EXPECT_EQ(StartingWith(facts, "cell 1!301,"), SampleFacts(1, 301));
  EXPECT_EQ(
      StartingWith(facts, "cell 1!300,"),
      (std::vector<std::string>{"cell 1!300,1 number 299.0", "cell 1!300,2 text vrstica 299"}));
}

TEST(XlsFormatTest, ExcelShapedWorkbookKeepsItsLookupsAndPositionsRight) {
  TestFolder folder;
  CompoundEntry summary;
  // The name starts with the control character 5. The escape ends there because S is not a
  // hexadecimal digit.
  summary.name = "\x05SummaryInformation";
  // 300 bytes are below the 4096-byte cutoff of compound files, so this stream is kept in the mini
  // stream while the large Workbook stream has sectors of its own.
  summary.data = std::string(300, 's');
  WriteCompoundFile(test::NativeFiles(), folder / "excel.xls",
                    WorkbookFile(BuildExcelShaped(), {summary}));
  // Checks the fixture itself before it is used: no faults, and 1 + 2048 DBCELL records. Without
  // this a mistake in BuildExcelShaped could pass for one in the append.
  ASSERT_EQ(test::XlsStreamFaults(folder / "excel.xls"),
            std::vector<std::string>{"records xf=16 format=1 index=2 dbcell=2049"});
  std::vector<std::string> before = test::XlrdFacts(folder / "excel.xls");

  // The row brings three date and time cells, and with them three formats and three styles:
  // formats go from 1 to 4 and XFs from 16 to 19. The edited sheet loses its INDEX and its 2048
  // DBCELL records, which leaves one of each for the first sheet.
  MakeXlsFormat()->Append(test::NativeFiles(), folder / "excel.xls", folder / "out.xls",
                          {SampleRow()});

  // Positions in BOUNDSHEET, the first sheet's INDEX and EXTSST all moved
  // with the added formats and styles; the edited sheet's lookups are gone.
  EXPECT_EQ(test::XlsStreamFaults(folder / "out.xls"),
            std::vector<std::string>{"records xf=19 format=4 index=1 dbcell=1"});
  std::vector<std::string> after = test::XlrdFacts(folder / "out.xls");
  // Not row 9,002 (the chart's cached values), nor 65,537 (ROW records,
  // DIMENSIONS): the row after the formatted blank in row 4.
  EXPECT_EQ(StartingWith(after, "cell 2!5,"), SampleFacts(2, 5));
  // The text lives in the record after the formula, so this reads back only if the pair has stayed
  // together.
  EXPECT_EQ(StartingWith(after, "cell 2!3,"), std::vector<std::string>{"cell 2!3,2 text x"});
  for (const std::string& line : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << "lost: " << line;
  }
  std::map<std::string, std::string> csv =
      test::LibreOfficeSheetsCsv(folder / "out.xls", folder.Path());
  EXPECT_EQ(csv["Prvi"], "alfa\n3.5\n");
  // Only the start is compared, as the number of empty fields after it depends on the width of the
  // new row.
  EXPECT_EQ(csv["Meritve"].substr(0, 5), "beta,");
  EXPECT_NE(csv["Meritve"].find(kSampleCsv), std::string::npos) << csv["Meritve"];

  CompoundFile written = ReadCompoundFile(test::ReadWholeFile(folder / "out.xls"));
  // Ends the test here if the stream is gone, since the next line follows the pointer.
  ASSERT_NE(written.FindStream("\x05SummaryInformation"), nullptr);
  EXPECT_EQ(written.FindStream("\x05SummaryInformation")->data, summary.data);
}

TEST(XlsFormatTest, RowAfterAFormulaKeepsItsCachedText) {
  // The formula's STRING record follows it; the new row must not come between.
  TestFolder folder;
  WriteCompoundFile(test::NativeFiles(), folder / "f.xls",
                    WorkbookFile(BuildExcelShaped(1, false, true)));
  MakeXlsFormat()->Append(test::NativeFiles(), folder / "f.xls", folder / "out.xls", {SampleRow()});
  std::vector<std::string> facts = test::XlrdFacts(folder / "out.xls");
  // The formula is in row 3 and the new record in row 4, directly after it in the stream, so a row
  // put in right behind the FORMULA record would cut off its text.
  EXPECT_EQ(StartingWith(facts, "cell 2!3,"), std::vector<std::string>{"cell 2!3,2 text x"});
  EXPECT_EQ(StartingWith(facts, "cell 2!4,"), SampleFacts(2, 4));
}

// --- the full sheet ---

TEST(XlsFormatTest, FullSheetRefusesTheRowAndLastFreeRowTakesIt) {
  TestFolder folder;
  // Two files around the limit: 65535 rows leave exactly one free, 65536 leave none.
  test::RunPython(R"(
import xlwt
for rows, name in ((65535, "almost.xls"), (65536, "full.xls")):
    b = xlwt.Workbook()
    s = b.add_sheet("vaga")
    for r in range(rows):
        s.write(r, 0, r)
    b.save(")" + folder.Path().string() +
                  R"(/" + name)
)");
  auto format = MakeXlsFormat();
  EXPECT_THROW(
      format->Append(test::NativeFiles(), folder / "full.xls", folder / "out.xls", {SampleRow()}),
      WorkbookWriteError);
  // The refusal has to come before the target is created, so that no partial file is left behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "out.xls"));

  format->Append(test::NativeFiles(), folder / "almost.xls", folder / "last.xls", {SampleRow()});
  std::vector<std::string> facts = test::XlrdFacts(folder / "last.xls");
  EXPECT_EQ(StartingWith(facts, "cell 1!65536,"), SampleFacts(1, 65536));
  // Written as try and catch because the text of the error matters too: it has to name the limit
  // of 65536 rows. The file under test is the one that has just taken its last row.
  try {
    format->Append(test::NativeFiles(), folder / "last.xls", folder / "over.xls", {SampleRow()});
    ADD_FAILURE() << "a full sheet took another row";
  } catch (const WorkbookWriteError& error) {
    EXPECT_NE(std::string(error.what()).find("65536"), std::string::npos) << error.what();
  }
}

// --- damaged and foreign files ---

// Reads the parts of a compound file as the writer lays it out (512-byte
// sectors, FAT sectors listed in the header) that the damage cases change.
struct Layout {
  // The damage cases use this to turn a stream name or a sector number into a byte offset.
  // Everything is read from the current bytes, so an offset that is needed after a change must be
  // taken before it.
  std::string bytes;
  std::vector<std::uint32_t> fatSectors;
  // Sector n starts at (n + 1) * 512 because the header takes up the first 512 bytes, and a FAT
  // sector holds 128 entries of 4 bytes. Sector 130 is therefore entry 2 of the second FAT sector,
  // 8 bytes into it. A sector beyond the FAT throws from at().
  std::size_t FatEntry(std::uint32_t sector) const {
    return (fatSectors.at(sector / 128) + 1) * 512 + 4 * (sector % 128);
  }
  // The FAT entry of a sector is the number of the next sector in its chain, or a value from
  // 0xFFFFFFFA up with a special meaning, such as 0xFFFFFFFE at the end.
  std::uint32_t Next(std::uint32_t sector) const { return Get32(bytes, FatEntry(sector)); }
  // Returns the offset of a 128-byte directory entry, four of which fit a sector. In an entry,
  // offset 68 is the left sibling, 76 the child, 116 the start sector and 120 the size. It walks
  // the directory chain, so it must be called before a case turns that chain into a loop.
  std::size_t Entry(const std::string& asciiName) const {
    std::uint32_t dir = Get32(bytes, 48);
    for (std::uint32_t sector = dir; sector < 0xFFFFFFF0u; sector = Next(sector)) {
      for (std::size_t e = 0; e < 4; ++e) {
        std::size_t at = (sector + 1) * 512 + 128 * e;
        std::string name;
        // Names are UTF-16 in a field of 32 units. Taking only the low byte of each is enough for
        // the ASCII names used here, and a zero ends the name.
        for (std::size_t i = 0; i < 32 && bytes[at + 2 * i]; ++i)
          name += bytes[at + 2 * i];
        if (name == asciiName)
          return at;
      }
    }
    ADD_FAILURE() << "no entry " << asciiName;
    return 0;
  }
};

// The header has the number of FAT sectors at offset 44 and their list from offset 76. The list in
// the header is all that is read, which is enough for files of the size used here.
Layout ReadLayout(std::string bytes) {
  Layout layout;
  layout.bytes = std::move(bytes);
  for (std::uint32_t i = 0; i < Get32(layout.bytes, 44); ++i)
    layout.fatSectors.push_back(Get32(layout.bytes, 76 + 4 * i));
  return layout;
}

// The defaults stand for a child that gave no result: exitCode stays -1 when the fork or the wait
// fails, and is -1 too when a signal ended the child, so a crash is never taken for a refusal.
struct ChildRun {
  int exitCode = -1;
  long maxRssKiB = 0;
};

// Runs `body` in a forked child (exit code: its result, 2 when it threw
// anything else) with at most 1 GiB of address space.
ChildRun InChild(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves far more address space than this for its shadow memory and could
    // not work under the limit, so it is set only in builds without it.
    rlimit limit{1L << 30, 1L << 30};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    // Stays 2 unless the body returns, so an exception of an unexpected kind, running out of
    // memory included, is reported as such. The child then leaves through _exit, which skips the
    // exit handlers and buffers it inherited from the test program.
    int code = 2;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  ChildRun run;
  int status = 0;
  rusage usage{};
  // wait4 gives the resource use of this one child, where getrusage would mix in the children of
  // earlier cases. On Linux the peak is counted in KiB.
  if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKiB = usage.ru_maxrss;
  }
  return run;
}

TEST(XlsFormatTest, DamagedCompoundFilesAreRefused) {
  // A workbook whose Workbook stream lies in big sectors and a small stream
  // in the mini stream.
  std::string stream = NewWorkbookStream(HeaderRow{});
  // 400 rows bring the stream well above the 4096 bytes below which it would go into the mini
  // stream, and give it a chain of many sectors for the cases to break.
  for (int i = 0; i < 400; ++i)
    stream = AppendRowToWorkbookStream(stream, SampleRow(i));
  CompoundEntry small;
  small.name = "Small";
  // 200 bytes take four mini sectors of 64 bytes, so this stream has a chain of its own that can
  // be made to loop.
  small.data = std::string(200, 'm');
  TestFolder folder;
  WriteCompoundFile(test::NativeFiles(), folder / "good.xls", WorkbookFile(stream, {small}));
  const Layout good = ReadLayout(test::ReadWholeFile(folder / "good.xls"));
  ASSERT_GT(good.bytes.size(), 8192u);

  struct Case {
    const char* name;
    std::function<void(Layout&)> damage;
  };
  const std::vector<Case> cases = {
      {"stream chain loops back",
       [](Layout& l) {
         // The entry of the second sector is pointed back at the first, so following the chain
         // goes round two sectors without end.
         std::uint32_t first = Get32(l.bytes, l.Entry("Workbook") + 116);
         Set32(l.bytes, l.FatEntry(l.Next(first)), first);
       }},
      {"stream chain points beyond the file",
       [](Layout& l) {
         // 0x00FFFFFF is an ordinary sector number and none of the special values, but it lies far
         // beyond this file.
         Set32(l.bytes, l.FatEntry(Get32(l.bytes, l.Entry("Workbook") + 116)), 0x00FFFFFF);
       }},
      {"stream chain ends early",
       [](Layout& l) {
         // 0xFFFFFFFE is the end of chain mark. The first sector becomes the last one while the
         // directory still gives the full size.
         Set32(l.bytes, l.FatEntry(Get32(l.bytes, l.Entry("Workbook") + 116)), 0xFFFFFFFE);
       }},
      {"stream size beyond the file",
       [](Layout& l) { Set32(l.bytes, l.Entry("Workbook") + 120, 0x7FFFFFF0); }},
      {"two streams share sectors",
       [](Layout& l) {
         // The size matters as much as the start: at 200 bytes the start would count mini sectors,
         // but 5000 is above the 4096 cutoff, so the same number now means a sector of the file
         // and collides with the Workbook stream.
         std::size_t smallEntry = l.Entry("Small");
         Set32(l.bytes, smallEntry + 116, Get32(l.bytes, l.Entry("Workbook") + 116));
         Set32(l.bytes, smallEntry + 120, 5000);
       }},
      {"directory chain loops",
       [](Layout& l) {
         std::uint32_t dir = Get32(l.bytes, 48);
         Set32(l.bytes, l.FatEntry(dir), dir);
       }},
      {"directory tree loops",
       [](Layout& l) {
         // The root's child is an index into the directory, and the entry it names gets itself as
         // left sibling. The offset is computed within the first directory sector, which holds all
         // three entries of this file.
         std::size_t root = l.Entry("Root Entry");
         std::uint32_t child = Get32(l.bytes, root + 76);
         std::size_t childAt = (Get32(l.bytes, 48) + 1) * 512 + 128 * child;
         Set32(l.bytes, childAt + 68, child);
       }},
      {"mini stream chain loops",
       [](Layout& l) {
         // The mini FAT is indexed by mini sector just as the FAT is by sector. The second link of
         // the small stream is sent back to its start.
         std::uint32_t miniFat = Get32(l.bytes, 60);
         std::uint32_t start = Get32(l.bytes, l.Entry("Small") + 116);
         std::uint32_t next = Get32(l.bytes, (miniFat + 1) * 512 + 4 * start);
         Set32(l.bytes, (miniFat + 1) * 512 + 4 * next, start);
       }},
      {"huge FAT sector count", [](Layout& l) { Set32(l.bytes, 44, 0x10000000); }},
      {"huge mini FAT sector count", [](Layout& l) { Set32(l.bytes, 64, 0x10000000); }},
      {"mini stream size beyond the file",
       [](Layout& l) { Set32(l.bytes, l.Entry("Root Entry") + 120, 0x7FFFFFF0); }},
      {"FAT sector beyond the file", [](Layout& l) { Set32(l.bytes, 76, 0x00FFFFFF); }},
      {"file cut short", [](Layout& l) { l.bytes.resize(l.bytes.size() / 2); }},
      {"no compound file at all", [](Layout& l) { l.bytes = "Teza;Enota\r\n12,5;kg\r\n"; }},
      {"empty file", [](Layout& l) { l.bytes.clear(); }},
  };
  auto format = MakeXlsFormat();
  for (const Case& c : cases) {
    // Each case changes its own copy, so the damages do not add up.
    Layout damaged = good;
    c.damage(damaged);
    test::WriteWholeFile(folder / "bad.xls", damaged.bytes);
    // Clears the target before each case, so that the check after the run speaks for this case
    // alone.
    std::filesystem::remove(folder / "out.xls");
    // In a child process, so that its peak memory shows and a reader that
    // ran away could not take the machine's memory.
    ChildRun run = InChild([&] {
      // Only WorkbookReadError counts as the right answer. Any other exception passes through to
      // InChild, which turns it into exit code 2.
      try {
        format->Append(test::NativeFiles(), folder / "bad.xls", folder / "out.xls", {SampleRow()});
        return 1;
      } catch (const WorkbookReadError&) {
        return 0;
      }
    });
    EXPECT_EQ(run.exitCode, 0) << c.name << " (1: read as sound, 2: other failure)";
#if !defined(__SANITIZE_ADDRESS__)
    // 64 * 1024 KiB is 64 MiB, well below what the huge sizes and counts in the cases would take
    // if memory were reserved for them unchecked. The sanitizer's own memory would blur the
    // figure, so it is left out there.
    EXPECT_LT(run.maxRssKiB, 64 * 1024) << c.name;
#endif
    EXPECT_FALSE(std::filesystem::exists(folder / "out.xls")) << c.name;
  }
  // The undamaged file itself reads.
  EXPECT_NO_THROW(
      format->Append(test::NativeFiles(), folder / "good.xls", folder / "out.xls", {SampleRow()}));
}

TEST(XlsFormatTest, WorkbookStreamsItCannotEditAreRefused) {
  const std::string good = BuildExcelShaped();
  struct Case {
    const char* name;
    std::string stream;
    // The split follows the cause: a stream that cannot be understood is a read error, while one
    // that is understood but has no place for the row is a write error.
    bool readError;  // else a write error
  };
  std::string biff5 = good;
  // Offset 4 is the version field of the first BOF, right after its 4-byte header.
  biff5.replace(4, 2, U16(0x0500));
  std::string wrongSheetPosition = good;
  // Looks for type 0x0085 with length 12, which is the entry of the first sheet. Its position is
  // then moved by 4, from the sheet's BOF into the body of that record.
  std::size_t boundSheet = good.find(std::string("\x85\x00\x0C\x00", 4));
  Set32(wrongSheetPosition, boundSheet + 4, Get32(good, boundSheet + 4) + 4);
  std::string encrypted = good;
  // Offset 20 is right behind the 20-byte BOF, where a FILEPASS record stands in a protected
  // workbook.
  encrypted.insert(20, U16(0x002F) + U16(6) + U16(0) + U16(1) + U16(1));
  // The last record is an EOF of four bytes without a body, so cutting three of them leaves a
  // single byte of its header.
  const std::vector<Case> cases = {
      {"older BIFF version", biff5, true},
      {"sheet position off its BOF", wrongSheetPosition, true},
      {"stream cut inside a record", good.substr(0, good.size() - 3), true},
      {"no records at all", "", true},
      {"password protected", encrypted, true},
      {"selected sheet is a chart", BuildExcelShaped(1, true), false},
  };
  for (const Case& c : cases) {
    if (c.readError) {
      EXPECT_THROW(AppendRowToWorkbookStream(c.stream, SampleRow()), WorkbookReadError) << c.name;
    } else {
      EXPECT_THROW(AppendRowToWorkbookStream(c.stream, SampleRow()), WorkbookWriteError) << c.name;
    }
  }
  // The same workbook with its first sheet selected takes the row there.
  EXPECT_NO_THROW(AppendRowToWorkbookStream(BuildExcelShaped(0, true), SampleRow()));

  TestFolder folder;
  CompoundFile book;
  CompoundEntry excel95;
  // The content is the good stream unchanged, so it is the name "Book" alone that has the file
  // refused.
  excel95.name = "Book";
  excel95.data = good;
  book.entries.push_back(excel95);
  WriteCompoundFile(test::NativeFiles(), folder / "old.xls", book);
  EXPECT_THROW(MakeXlsFormat()->Append(test::NativeFiles(), folder / "old.xls", folder / "out.xls",
                                       {SampleRow()}),
               WorkbookReadError);
}

// Where the first record of `type` starts (npos: none).
std::size_t FindRecord(const std::string& stream, std::uint16_t type) {
  // Steps from header to header, so bytes inside a body that happen to look like the type are not
  // matched. The condition leaves room for a whole header before it is read.
  for (std::size_t pos = 0; pos + 4 <= stream.size(); pos += 4 + Get16(stream, pos + 2)) {
    if (Get16(stream, pos) == type)
      return pos;
  }
  return std::string::npos;
}

// The record types of a stream, in order.
std::vector<std::uint16_t> RecordTypes(const std::string& stream) {
  std::vector<std::uint16_t> types;
  // Fewer than four bytes at the end are no header and stop the walk, as does a length that leads
  // past the end of the stream.
  for (std::size_t pos = 0; pos + 4 <= stream.size();) {
    const auto type =
        static_cast<std::uint16_t>(static_cast<unsigned char>(stream[pos]) |
                                   (static_cast<unsigned char>(stream[pos + 1]) << 8));
    const std::size_t length = static_cast<unsigned char>(stream[pos + 2]) |
                               (static_cast<unsigned char>(stream[pos + 3]) << 8);
    types.push_back(type);
    pos += 4 + length;
  }
  return types;
}

// Expects a file that has a stream named "Workbook". The data is returned by value because the
// compound file it belongs to ends with this function.
std::string WorkbookStreamOf(const std::filesystem::path& file) {
  CompoundFile read = ReadCompoundFile(test::ReadWholeFile(file));
  return read.FindStream("Workbook")->data;
}

// A new workbook has its shared string table and EXTSST; appends with
// texts of every length (across many CONTINUE records) keep every lookup
// of the EXTSST on the first string of its bucket.
TEST(XlsFormatTest, SharedStringsAndTheirLookupsStayRightAcrossAppends) {
  TestFolder folder;
  auto format = MakeXlsFormat();
  HeaderRow header;
  header.cells = {{.column = 2, .text = "Besedilo", .styled = true}};
  std::string wide;
  // 9000 two-byte units are 18000 bytes, which is more than two records can hold, so each of these
  // texts crosses at least two CONTINUE breaks.
  for (int i = 0; i < 9000; ++i)
    wide += "ž";
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) {
    // Of every seven texts one is a long run of a single letter, one is long and wide, and the
    // rest are short. All thirty differ, so each append adds a new shared string, and short ones
    // keep landing behind long ones.
    texts.push_back(i % 7 == 3   ? std::string(20000 + i, 'a' + i % 26)
                    : i % 7 == 5 ? wide + std::to_string(i)
                                 : "vrstica " + std::to_string(i));
  }
  std::filesystem::path current = folder / "0.xls";
  format->Create(test::NativeFiles(), current, header, {{Cell(2, CellType::Text, 0, texts[0])}});
  const std::vector<std::uint16_t> fresh = RecordTypes(WorkbookStreamOf(current));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0x00FC), 1) << "SST";
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0x00FF), 1) << "EXTSST";
  for (std::size_t i = 1; i < texts.size(); ++i) {
    // Each append reads the file the previous one wrote, so an error in the string table would be
    // carried on and show in the end.
    const auto next = folder / (std::to_string(i) + ".xls");
    format->Append(test::NativeFiles(), current, next,
                   {{Cell(1, CellType::Number, static_cast<double>(i)),
                     Cell(2, CellType::Text, 0, texts[i])}});
    current = next;
  }
  EXPECT_EQ(test::XlsStreamFaults(current).size(), 1u) << test::XlsStreamFaults(current).front();
  const std::vector<std::string> facts = test::XlrdFacts(current);
  EXPECT_EQ(StartingWith(facts, "cell 1!1,"), std::vector<std::string>{"cell 1!1,2 text Besedilo"});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Text i is in row i + 2, below the header and counted from 1. The prefix includes column 2
    // because the appended rows also have a number in column 1.
    EXPECT_EQ(StartingWith(facts, "cell 1!" + std::to_string(i + 2) + ",2 "),
              std::vector<std::string>{"cell 1!" + std::to_string(i + 2) + ",2 text " + texts[i]})
        << "row " << i + 2;
  }
  const auto csv = test::LibreOfficeSheetsCsv(current, folder.Path());
  EXPECT_NE(csv.at("vaga").find(texts.back()), std::string::npos);
}

// Streams that open but that a careless append would break: the row must be
// where readers see it, and the lookups stay right.
TEST(XlsFormatTest, DamagedButOpenableStreamsTakeTheRow) {
  const std::string base = AppendRowToWorkbookStream(NewWorkbookStream(HeaderRow{}), SampleRow(1));
  // The cases below change the stream by its last four bytes, so it has to end in the sheet's EOF
  // with an empty body.
  ASSERT_EQ(base.substr(base.size() - 4), std::string("\x0A\x00\x00\x00", 4));
  // The sheet's EOF with a body of its own.
  std::string eofBody = base.substr(0, base.size() - 4) + std::string("\x0A\x00\x04\x00wxyz", 8);
  // A second, stale DIMENSIONS record after the first.
  std::string twoDimensions = base;
  // The DIMENSIONS record is 4 + 14 = 18 bytes, so an insert at + 18 puts the second one directly
  // behind it. That one claims a single row and column, less than the sheet holds.
  const std::size_t dimensions = FindRecord(twoDimensions, 0x0200);
  ASSERT_NE(dimensions, std::string::npos);
  twoDimensions.insert(dimensions + 18,
                       U16(0x0200) + U16(14) + U32(0) + U32(1) + U16(0) + U16(1) + U16(0));
  // EXTSST positions far past the end of the stream.
  std::string wildExtSst = base;
  // The body starts with 2 bytes for the bucket size, followed by entries of 8 bytes. The first
  // position is therefore at + 6, and only this 4-byte field of each entry is overwritten.
  const std::size_t extSst = FindRecord(wildExtSst, 0x00FF);
  ASSERT_NE(extSst, std::string::npos);
  for (std::size_t at = extSst + 6; at + 8 <= extSst + 4 + Get16(wildExtSst, extSst + 2); at += 8)
    Set32(wildExtSst, at, 0xFFFFFF00u);

  const struct {
    const char* name;
    std::string stream;
  } cases[] = {{"EOF with a body", eofBody},
               {"second DIMENSIONS", twoDimensions},
               {"EXTSST past the stream", wildExtSst}};
  for (const auto& c : cases) {
    TestFolder folder;
    WriteCompoundFile(test::NativeFiles(), folder / "0.xls", WorkbookFile(c.stream));
    std::filesystem::path current = folder / "0.xls";
    // Three appends in a chain, since damage carried along might break only a later one. The base
    // has weight 1 in row 2 and append i adds weight i + 1 in row i + 2, so row r again has r - 1.
    for (int i = 1; i <= 3; ++i) {
      const auto next = folder / (std::to_string(i) + ".xls");
      ASSERT_NO_THROW(
          MakeXlsFormat()->Append(test::NativeFiles(), current, next, {SampleRow(i + 1)}))
          << c.name;
      current = next;
    }
    const auto facts = test::XlrdFacts(current);
    for (int row = 2; row <= 5; ++row) {
      EXPECT_EQ(StartingWith(facts, "cell 1!" + std::to_string(row) + ","),
                SampleFacts(1, row, std::to_string(row - 1) + ".0"))
          << c.name << ", row " << row;
    }
    EXPECT_EQ(test::XlsStreamFaults(current).size(), 1u)
        << c.name << ": " << test::XlsStreamFaults(current).front();
    const auto csv = test::LibreOfficeSheetsCsv(current, folder.Path());
    EXPECT_NE(csv.at("vaga").find("4,kg čšž €"), std::string::npos) << c.name << "\n"
                                                                    << csv.at("vaga");
  }
}

// Formulas over the data show stale results after an append: every
// worksheet is marked not calculated (UNCALCED, once), for the desktop
// program to calculate it again on opening.
TEST(XlsFormatTest, AppendMarksEveryWorksheetNotCalculated) {
  // The second append starts from a file that already has the marks, and must leave them single.
  TestFolder folder;
  WriteCompoundFile(test::NativeFiles(), folder / "excel.xls", WorkbookFile(BuildExcelShaped()));
  MakeXlsFormat()->Append(test::NativeFiles(), folder / "excel.xls", folder / "a.xls",
                          {SampleRow(1)});
  MakeXlsFormat()->Append(test::NativeFiles(), folder / "a.xls", folder / "b.xls", {SampleRow(2)});
  for (const char* name : {"a.xls", "b.xls"}) {
    const std::vector<std::uint16_t> types = RecordTypes(WorkbookStreamOf(folder / name));
    // Globals, then the two worksheets, each BOF followed by UNCALCED.
    std::vector<std::size_t> worksheetStarts;
    for (std::size_t i = 0; i + 1 < types.size(); ++i) {
      // The condition i > 0 leaves out the BOF of the globals. The BOF of the embedded chart is
      // not counted either, as long as no UNCALCED follows it.
      if (types[i] == 0x0809 && i > 0 && types[i + 1] == 0x005E)
        worksheetStarts.push_back(i);
    }
    EXPECT_EQ(worksheetStarts.size(), 2u) << name;
    // The first count shows that both worksheets are marked in the right place, this one that
    // there is no mark anywhere else, doubled or inside the chart.
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x005E), 2) << name;
    EXPECT_EQ(test::XlsStreamFaults(folder / name).size(), 1u) << name;
  }
}

// Date formats are found by what they show: a workbook whose own format is
// written "DD.MM.YYYY" (unescaped, as earlier versions of this store wrote
// it) gets no second format for dates.
TEST(XlsFormatTest, DateFormatsAreFoundByMeaning) {
  TestFolder folder;
  WriteCompoundFile(test::NativeFiles(), folder / "excel.xls",
                    WorkbookFile(BuildExcelShaped(1, false, false, "DD.MM.YYYY")));
  // The styles still grow from 16 to 19, because the existing date format has no cell style that
  // uses it; only the format itself is found and reused.
  MakeXlsFormat()->Append(test::NativeFiles(), folder / "excel.xls", folder / "out.xls",
                          {SampleRow()});
  // One format there, two added (time, date and time), not three.
  EXPECT_EQ(test::XlsStreamFaults(folder / "out.xls"),
            std::vector<std::string>{"records xf=19 format=3 index=1 dbcell=1"});
  // Column 5 is the plain date, and it must show the workbook's own spelling of the format, not
  // the escaped one SampleFacts expects.
  EXPECT_EQ(StartingWith(test::XlrdFacts(folder / "out.xls"), "cell 2!5,5 "),
            std::vector<std::string>{"cell 2!5,5 date 46000.0 fmt=DD.MM.YYYY"});
}

}  // namespace
}  // namespace quorin
