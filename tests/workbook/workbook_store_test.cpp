// The workbook store end to end: files written by the store are read back by
// independent readers (openpyxl, odfpy, Python's csv module, LibreOffice),
// foreign workbooks get their row in the right place, and hostile files,
// locks and crashes never cost a stored row.
#include "quorin/workbook_store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::Dump;
using test::Fields;
using test::Has;
using test::Joined;
using test::kMixed;
using test::LibreOfficeCsv;
using test::ReadWholeFile;
using test::Service;
using test::TestFolder;

// ---- conversions and rules -------------------------------------------------

TEST(WorkbookRulesTest, FormatFromExtension) {
  const struct {
    const char* name;
    WorkbookFileFormat format;
  } cases[] = {
      {"/d/tehtanja.xlsx", WorkbookFileFormat::Xlsx},
      {"/d/tehtanja.xls", WorkbookFileFormat::Xls},
      {"/d/tehtanja.ods", WorkbookFileFormat::Ods},
      {"/d/tehtanja.csv", WorkbookFileFormat::DelimitedText},
      {"/d/tehtanja.XLSX", WorkbookFileFormat::DelimitedText},
      {"/d/tehtanja", WorkbookFileFormat::DelimitedText},
      {"/d.xlsx/tehtanja", WorkbookFileFormat::DelimitedText},
      {"C:\\d.ods\\tehtanja", WorkbookFileFormat::DelimitedText},
      {"/d/tehtanja.xlsx.bak", WorkbookFileFormat::DelimitedText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFromExtension(c.name), c.format) << c.name;
  }
}

// Comma and point both count as the decimal sign, and a leading plus, leading zeros and outer
// blanks are accepted. A blank inside the number, a second comma or a trailing unit is refused, so
// "1 000" throws and is not read as 1 or 1000.
TEST(WorkbookRulesTest, DecimalTextsConvertWithoutTheLocale) {
  const struct {
    const char* text;
    double value;
  } good[] = {{"0012,50", 12.5}, {"12.5", 12.5},   {"-999", -999},
              {"+3", 3},         {" 7,25 ", 7.25}, {"0", 0}};
  for (const auto& c : good) {
    EXPECT_DOUBLE_EQ(ParseDecimal(c.text), c.value) << c.text;
  }
  // 309 nines are beyond a double: no cell can hold them (not infinity).
  for (const std::string& bad :
       std::vector<std::string>{"", "abc", "1,2,3", "12kg", ",", "1 000", std::string(309, '9'),
                                "-" + std::string(400, '9') + ",5"}) {
    EXPECT_THROW(ParseDecimal(bad), std::invalid_argument) << bad;
  }
  // This text has 309 digits, as many as the refused nines, yet it converts: the limit is the
  // value a double can hold (about 1.8e308), not the length of the text.
  EXPECT_DOUBLE_EQ(ParseDecimal("1" + std::string(308, '0')), 1e308);
}

// Day, month, hour, minute and second need two digits each, in the fixed order and with the fixed
// separators.
TEST(WorkbookRulesTest, DateAndTimeTextsFollowTheFixedPatterns) {
  EXPECT_EQ(ParseDateTimeText("05.03.2024 14:07:09"), (LocalDateTime{2024, 3, 5, 14, 7, 9}));
  EXPECT_EQ(ParseDateText("29.02.2024"), (LocalDateTime{2024, 2, 29}));
  // A time on its own carries 1 January 1970 as its date, so two parsed times compare by their
  // clock part alone.
  EXPECT_EQ(ParseTimeText("23:59:59"), (LocalDateTime{1970, 1, 1, 23, 59, 59}));
  // In order: no leap year, no 32nd day, one-digit day and month, year first, no 13th month. The
  // calendar is checked as well as the pattern.
  for (const char* bad : {"29.02.2023", "32.01.2024", "5.3.2024", "2024-03-05", "01.13.2024"}) {
    EXPECT_THROW(ParseDateText(bad), std::invalid_argument) << bad;
  }
  for (const char* bad : {"24:00:00", "14:7:09", "14.07.09", ""}) {
    EXPECT_THROW(ParseTimeText(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(ParseDateTimeText("05.03.2024"), std::invalid_argument);
}

TEST(WorkbookRulesTest, FieldCellsByKind) {
  // A serial date holds the day in its whole part and the time as a fraction of a day: 14:07:09 is
  // 50829 of 86400 seconds, about 0.5883. The Date and Time rows below expect these two halves of
  // the same number.
  const double serial = ToSerialDate(LocalDateTime{2024, 3, 5, 14, 7, 9});
  // An empty value depends on the kind: a number becomes -999, a text gives no cell. "<brez>" and
  // the lower-case "datum" give no cell whatever the value, because kinds match by exact case.
  // Where written is false, the type, number and text columns are placeholders that the loop
  // doesn't compare.
  const struct {
    const char* kind;
    const char* value;
    bool written;
    CellType type;
    double number;
    const char* text;
  } cases[] = {
      {"P01Stevilo", "0012,50", true, CellType::Number, 12.5, ""},
      {"P01Stevilo", "", true, CellType::Number, -999, ""},  // slot not filled
      {"P04Stevilo", "-999", true, CellType::Number, -999, ""},
      {"P02Tekst", "A'1 \"x\"", true, CellType::Text, 0, "A'1 \"x\""},
      {"P02Tekst", "", false, CellType::Text, 0, ""},
      {"Datum in ura", "05.03.2024 14:07:09", true, CellType::DateTime, serial, ""},
      {"Datum", "05.03.2024", true, CellType::Date, std::floor(serial), ""},
      {"Ura", "14:07:09", true, CellType::Time, serial - std::floor(serial), ""},
      {"Poljubno", "Žiga & co", true, CellType::Text, 0, "Žiga & co"},
      {"<brez>", "x", false, CellType::Text, 0, ""},
      {"datum", "05.03.2024", false, CellType::Text, 0, ""},
  };
  for (const auto& c : cases) {
    const auto cell = WriteFieldCell(c.kind, c.value, 4);
    // ASSERT and not EXPECT, because the lines below dereference the optional and would be
    // undefined on an empty one.
    ASSERT_EQ(cell.has_value(), c.written) << c.kind;
    if (!cell) {
      continue;
    }
    EXPECT_EQ(cell->column, 4);
    EXPECT_EQ(cell->type, c.type) << c.kind;
    // The tolerance is in days for dates and times. One second is about 1.2e-5 of a day, so a
    // result wrong by a second still fails.
    EXPECT_NEAR(cell->number, c.number, 1e-9) << c.kind;
    EXPECT_EQ(cell->text, c.text) << c.kind;
  }
  // A known kind with an unreadable value throws, while an unknown kind quietly gives no cell.
  // Callers must tell the two apart.
  EXPECT_THROW(WriteFieldCell("Datum", "2024-03-05", 1), std::invalid_argument);
  EXPECT_THROW(WriteFieldCell("P01Stevilo", "12kg", 1), std::invalid_argument);
}

// n is the number of non-empty names, here 3 (slots 1, 3 and 5), but the styling goes to columns 1
// to 3 by position. So column 2 is styled without a name, and "teza" in column 5 has a name but no
// style. Right alignment follows the kind instead: every kind used here except the text one gets
// it, even the nameless column 6. Column 4 has no kind and gets no cell.
TEST(WorkbookRulesTest, HeaderRowFormatsTheFirstNCells) {
  FieldArray kinds, names;
  kinds[1] = "Datum in ura", names[1] = "cas";
  kinds[2] = "P01Stevilo";
  kinds[3] = "P02Tekst", names[3] = "koda";
  kinds[5] = "P03Stevilo", names[5] = "teza";
  kinds[6] = "Ura";
  const HeaderRow header = MakeHeaderRow(kinds, names);
  EXPECT_EQ(header.wideColumns, std::vector<int>{1});
  const struct {
    int column;
    const char* text;
    bool styled, right;
  } expected[] = {{1, "cas", true, true},
                  {2, "", true, true},
                  {3, "koda", true, false},
                  {5, "teza", false, true},
                  {6, "", false, true}};
  // The size must match before the loop, which indexes expected by the position in header.cells.
  ASSERT_EQ(header.cells.size(), std::size(expected));
  for (std::size_t i = 0; i < header.cells.size(); ++i) {
    EXPECT_EQ(header.cells[i].column, expected[i].column);
    EXPECT_EQ(header.cells[i].text, expected[i].text);
    EXPECT_EQ(header.cells[i].styled, expected[i].styled) << expected[i].column;
    EXPECT_EQ(header.cells[i].rightAligned, expected[i].right) << expected[i].column;
  }

  // No names: no formatting, no widths, nothing in row 1.
  names = {};
  // The kinds are still set here, so a kind alone isn't enough: column 6, right-aligned without a
  // name above, gets no cell once all names are empty.
  const HeaderRow none = MakeHeaderRow(kinds, names);
  EXPECT_TRUE(none.cells.empty());
  EXPECT_TRUE(none.wideColumns.empty());
}

// ---- round trips through independent readers ----------------------------------
// (the host's Python readers and LibreOffice: not in the Windows build)
#ifndef _WIN32

struct FormatCase {
  // The extension includes its dot and is appended to the file stem, so it also selects the format
  // the store writes.
  const char* extension;
  // The reader name selects the branch inside the tests and becomes the suffix of the test name,
  // so within a suite it must be unique and made of letters, digits or underscores.
  const char* reader;
};

class WorkbookRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WorkbookRoundTrip, NewFileHeaderAndRowsReadBack) {
  TestFolder folder;
  const auto file = folder / (std::string("tehtanja") + GetParam().extension);
  Service service(file, kMixed);
  ASSERT_TRUE(service.Append("0012,50", "A\"1 & <b>"));
  // Moving the clock between the two appends shows that each row takes the time of its own append,
  // not the time the service was made.
  service.clock.Set(LocalDateTime{2024, 12, 31, 23, 59, 58});
  ASSERT_TRUE(service.Append("-999", "Žito"));

  // The whole log is compared, so a surplus line fails as well as a missing one.
  EXPECT_EQ(service.log.Texts(), test::TwoRecordsLog(file));

  const std::string reader = GetParam().reader;
  const auto lines = Dump(reader, file);
  const std::string all = Joined(lines);
  if (reader == "csv") {
    EXPECT_TRUE(Has(lines, "1: cas||koda||teza")) << all;
    // Numbers are written with a decimal comma and without their leading zeros: "0012,50" comes
    // back as 12,5. The empty place between the two bars is column D, which keeps its separator so
    // that later values stay in their columns.
    EXPECT_TRUE(Has(lines,
                    "2: 05.03.2024 14:07:09|12,5|A\"1 & <b>||-999|05.03.2024|14:07:09|"
                    "poljubno besedilo"))
        << all;
    EXPECT_TRUE(Has(lines,
                    "3: 31.12.2024 23:59:58|-999|Žito||-999|31.12.2024|23:59:58|"
                    "poljubno besedilo"))
        << all;
    EXPECT_TRUE(Has(lines, "crlf-only: True")) << all;
    return;
  }
  EXPECT_TRUE(Has(lines, "sheets: vaga")) << all;
  // Header: the first n = 3 cells formatted, names in their slot columns.
  const std::string silver = "fill=C0C0C0";
  const std::string borders = reader == "xlsx"
                                  ? "top=thin bottom=thin"
                                  : "top=0.06pt solid #000000 bottom=0.06pt solid #000000";
  EXPECT_TRUE(Has(lines, "vaga!A1 s cas bold " + silver + " " + borders + " right")) << all;
  // B1 has no name, yet the cell must exist to carry the style, since it lies within the first
  // three columns.
  EXPECT_TRUE(Has(lines, "vaga!B1 -  bold " + silver + " " + borders + " right")) << all;
  EXPECT_TRUE(Has(lines, "vaga!C1 s koda bold " + silver + " " + borders)) << all;
  EXPECT_TRUE(Has(lines, "vaga!E1 s teza right")) << all;
  // Rows: numbers, texts, dates with their patterns, -999, empty <brez> column.
  const std::string dt =
      reader == "xlsx" ? "fmt=dd\\.mm\\.yyyy hh:mm:ss" : "fmt=dd.mm.yyyy hh:nn:ss";
  // The same pattern shows differently per format: the .xlsx code escapes the dots with
  // backslashes, and the .ods dump writes minutes as nn.
  const std::string d = reader == "xlsx" ? "fmt=dd\\.mm\\.yyyy" : "fmt=dd.mm.yyyy";
  const std::string t = reader == "xlsx" ? "fmt=hh:mm:ss" : "fmt=hh:nn:ss";
  EXPECT_TRUE(Has(lines, "vaga!A2 d 2024-03-05T14:07:09 " + dt)) << all;
  EXPECT_TRUE(Has(lines, "vaga!B2 n 12.5")) << all;
  EXPECT_TRUE(Has(lines, "vaga!C2 s A\"1 & <b>")) << all;
  // No value was appended for column E, so it gets -999. B3 below holds the same number because
  // "-999" was passed in, and the two can't be told apart in the file.
  EXPECT_TRUE(Has(lines, "vaga!E2 n -999.0")) << all;
  EXPECT_TRUE(Has(lines, "vaga!H2 s poljubno besedilo")) << all;
  EXPECT_TRUE(Has(lines, "vaga!B3 n -999.0")) << all;
  EXPECT_TRUE(Has(lines, "vaga!C3 s Žito")) << all;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("vaga!D")) << line;  // "<brez>" leaves D empty
  }
  if (reader == "xlsx") {
    EXPECT_TRUE(Has(lines, "width vaga!A=20")) << all;
    // The .xlsx reader reports a pure date as midnight of that day, while .ods keeps a plain date
    // and stores the time as a duration, PT14H07M09S.
    EXPECT_TRUE(Has(lines, "vaga!F2 d 2024-03-05T00:00:00 " + d)) << all;
    EXPECT_TRUE(Has(lines, "vaga!G2 d 14:07:09 " + t)) << all;
  } else {
    EXPECT_TRUE(Has(lines, "vaga!F2 d 2024-03-05 " + d)) << all;
    EXPECT_TRUE(Has(lines, "vaga!G2 d PT14H07M09S " + t)) << all;
  }
}

// LibreOffice reads the zip formats (delimited text is read by the csv module).
class LibreOfficeRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LibreOfficeRoundTrip, ReadsTheValues) {
  TestFolder folder;
  const auto file = folder / (std::string("lo") + GetParam().extension);
  Service service(file, kMixed);
  ASSERT_TRUE(service.Append("0012,50", "A17"));
  ASSERT_TRUE(service.Append("3", "B\"2"));
  const auto lines = LibreOfficeCsv(folder, file);
  ASSERT_EQ(lines.size(), 3u) << Joined(lines);
  // F1 and G1 hold only their right alignment, so they count as used.
  EXPECT_EQ(lines[0], "\"cas\";;\"koda\";;\"teza\";;;");
  // Quotes mark the text cells, so an unquoted 12.5 or -999 proves that the cell holds a number
  // and not text that looks like one.
  EXPECT_EQ(lines[1],
            "05.03.2024 14:07:09;12.5;\"A17\";;-999;05.03.2024;14:07:09;\"poljubno besedilo\"");
  EXPECT_EQ(lines[2],
            "05.03.2024 14:07:09;3;\"B\"\"2\";;-999;05.03.2024;14:07:09;\"poljubno besedilo\"");
}

TEST_P(WorkbookRoundTrip, NoNamesLeaveTheFirstRowEmpty) {
  TestFolder folder;
  const auto file = folder / (std::string("bez") + GetParam().extension);
  // Kinds without names: the header is empty, but its row stays reserved and data still starts in
  // row 2.
  Service service(file, Fields{{{"Datum in ura", ""}, {"P01Stevilo", ""}}});
  ASSERT_TRUE(service.Append("5", ""));
  const std::string reader = GetParam().reader;
  const auto lines = Dump(reader, file);
  if (reader == "csv") {
    EXPECT_TRUE(Has(lines, "2: 05.03.2024 14:07:09|5")) << Joined(lines);
    // Three bytes of mark plus CR and LF make the five compared here, so the first line has no
    // separators either.
    EXPECT_EQ(ReadWholeFile(file).substr(0, 5), "\xEF\xBB\xBF\r\n");  // byte-order mark, empty row
    return;
  }
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("vaga!A1") || line.starts_with("vaga!B1")) << line;
    // "Datum in ura" normally widens its column, but with no names the width is left out too.
    EXPECT_FALSE(line.starts_with("width")) << line;
  }
  EXPECT_TRUE(Has(lines, "vaga!B2 n 5.0")) << Joined(lines);
}

TEST_P(WorkbookRoundTrip, ExistingFileNeverGetsAHeader) {
  TestFolder folder;
  const auto file = folder / (std::string("obstaja") + GetParam().extension);
  {
    // The inner scope ends the first service before the second one starts, so the second meets a
    // finished file with a header and one row.
    Service first(file, Fields{{{"P01Stevilo", "stara"}}});
    ASSERT_TRUE(first.Append("1", ""));
  }
  Service second(file, Fields{{{"P01Stevilo", "nova"}, {"P02Tekst", "druga"}}}, false);
  ASSERT_TRUE(second.Append("2", "x"));
  EXPECT_TRUE(second.log.Texts().empty());  // log switch off: not a line
  const std::string reader = GetParam().reader;
  const auto lines = Dump(reader, file);
  const std::string all = Joined(lines);
  if (reader == "csv") {
    EXPECT_TRUE(Has(lines, "1: stara")) << all;
    EXPECT_TRUE(Has(lines, "3: 2|x")) << all;
    return;
  }
  // Searched as part of the joined text, because the line for A1 goes on with its formatting.
  EXPECT_NE(all.find("vaga!A1 s stara"), std::string::npos) << all;
  EXPECT_EQ(all.find("nova"), std::string::npos) << all;
  EXPECT_EQ(all.find("druga"), std::string::npos) << all;
  // Row 1 is the old header and row 2 the first service's record, so the new record lands in row 3
  // even though its fields differ from those the file was made with.
  EXPECT_TRUE(Has(lines, "vaga!A3 n 2.0")) << all;
}

// Texts that readers are known to mangle, each read back by every
// independent reader of its format: escapes of the format's own, runs of
// blanks, tabs and line breaks, č, and texts beyond the 32,767 characters a
// cell holds (cut, with one line naming the column).
class TextRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TextRoundTrip, TextsSurviveEveryReader) {
  const std::string reader = GetParam().reader;
  std::vector<std::string> readers;
  if (reader == "xlsx") {
    // sheetjs and exceljs are Node libraries, and no other format uses them.
    QUORIN_REQUIRE_NODE_READERS();
    readers = {"openpyxl", "sheetjs", "exceljs", "libreoffice", "gnumeric"};
  } else if (reader == "ods") {
    readers = {"odfpy", "libreoffice", "gnumeric"};
  } else if (reader == "xls") {
    readers = {"xlrd", "libreoffice", "gnumeric"};
  } else {
    readers = {"csv"};
  }
  std::string cs;
  // "č" takes two bytes in UTF-8, so this text has 44,200 characters in 88,400 bytes. The expected
  // cut keeps 32,767 characters, or 65,534 bytes; a limit counted in bytes would keep about half
  // of that and fail.
  for (int i = 0; i < 44200; ++i) {
    cs += "č";
  }
  std::string cut;
  for (int i = 0; i < 32767; ++i) {
    cut += "č";
  }
  // Readers known to get a text of .xlsx wrong whatever the file says:
  // Gnumeric does not undo the format's "_xHHHH_" escapes at all, openpyxl
  // undoes an escaped escape twice.
  const std::set<std::string> noEscapes = {"gnumeric"};
  const std::set<std::string> noNestedEscapes = {"gnumeric", "openpyxl"};
  const struct {
    const char* what;
    std::string text, expected;
    // Null means that every reader must return the text exactly. The pointer refers to the local
    // sets above, which must outlive the table.
    const std::set<std::string>* wrongInXlsx = nullptr;
  } cases[] = {
      {"run of blanks", "a   b  c", "a   b  c"},
      {"escape look-alike", "A_x0042_C", "A_x0042_C", &noEscapes},
      {"escape of an escape", "_x005F_x0041_ in _x00e8_", "_x005F_x0041_ in _x00e8_",
       &noNestedEscapes},
      {"outer blanks", "  od  ", "  od  "},
      {"tab", "a\tb\t\tc", "a\tb\t\tc"},
      {"line breaks", "prva\ndruga\n\ntretja", "prva\ndruga\n\ntretja"},
      {"č", "čšž ČŠŽ €", "čšž ČŠŽ €"},
      {"44,200 characters", cs, cut},
      {"44,200 ASCII", std::string(44200, 'x'), std::string(32767, 'x')},
  };
  TestFolder folder;
  const auto file = folder / (std::string("besedila") + GetParam().extension);
  Service service(file, Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "besedilo"}}});
  // Row 1 is the header and the counter is raised before use, so the first case goes to row 2.
  // Column A holds the row number.
  int row = 1;
  for (const auto& c : cases) {
    // Cleared for each case, so a shortening line found below belongs to this text and not to an
    // earlier one.
    service.log.Clear();
    ASSERT_TRUE(service.Append(std::to_string(++row), c.text)) << c.what;
    const bool cutLine = Has(service.log.Texts(), "Besedilo skrajšano na 32767 znakov, stolpec: B");
    // Checked both ways: the two long texts must log the cut, and the others must not.
    EXPECT_EQ(cutLine, c.text != c.expected) << c.what << "\n" << Joined(service.log.Texts());
  }
  for (const auto& name : readers) {
    const auto cells = test::ReadCells(folder, name, file);
    // The counter starts again for each reader and walks the cases in the order they were
    // appended. It is raised before the skip below, so a skipped case still uses up its row.
    row = 1;
    for (const auto& c : cases) {
      const std::string ref = "B" + std::to_string(++row);
      // The exceptions hold for .xlsx alone: Gnumeric must return the same escape look-alikes
      // unchanged from .ods and .xls.
      if (reader == "xlsx" && c.wrongInXlsx != nullptr && c.wrongInXlsx->count(name) != 0) {
        continue;
      }
      const auto found = cells.find(ref);
      ASSERT_NE(found, cells.end()) << name << ": " << c.what;
      const std::string& got = found->second.value;
      // Both sides are in JSON form, so tabs, line breaks and outer blanks are compared exactly.
      EXPECT_EQ(got, test::JsonText(c.expected))
          << name << ": " << c.what << " (" << got.size() << " bytes read)";
    }
  }
}

// This is the one suite here that runs .xls; a change to that format isn't covered by the header
// and row tests.
INSTANTIATE_TEST_SUITE_P(Formats, TextRoundTrip,
                         ::testing::Values(FormatCase{".xlsx", "xlsx"}, FormatCase{".ods", "ods"},
                                           FormatCase{".xls", "xls"}, FormatCase{".csv", "csv"}),
                         [](const auto& param) { return std::string(param.param.reader); });

INSTANTIATE_TEST_SUITE_P(Formats, LibreOfficeRoundTrip,
                         ::testing::Values(FormatCase{".xlsx", "xlsx"}, FormatCase{".ods", "ods"}),
                         [](const auto& param) { return std::string(param.param.reader); });

// A format added here also needs a branch in the tests, since any reader other than "csv" and
// "xlsx" is checked against the .ods expectations.
INSTANTIATE_TEST_SUITE_P(Formats, WorkbookRoundTrip,
                         ::testing::Values(FormatCase{".xlsx", "xlsx"}, FormatCase{".ods", "ods"},
                                           FormatCase{".csv", "csv"}),
                         [](const auto& param) { return std::string(param.param.reader); });
#endif  // _WIN32

}  // namespace
}  // namespace quorin
