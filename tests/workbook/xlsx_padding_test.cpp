// .xlsx sheets whose formatted empty rows run to the sheet's last row, as
// Gnumeric writes them under column formats: the rows go below the data,
// the padding is left out, and nothing with a value is lost or passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "quorin/workbook_store.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::Fields;
using test::Joined;
using test::Python;
using test::Service;
using test::TestFolder;

// A workbook of one sheet "vaga": a header and data rows 2..4, then the
// rows `kind` asks for, written compactly (a run to row 1,048,576 of a few
// hundred rows), with a filter and a defined name over A1:C1048576.
const char* kPaddedWorkbook = R"PY(
import sys, zipfile
kind, path = sys.argv[1].split(":", 1)
LAST = 1048576
def cell(ref, value=None):
    if value is None:
        return '<c r="%s" s="1"/>' % ref
    if isinstance(value, str):
        return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, value)
    return '<c r="%s"><v>%s</v></c>' % (ref, value)
def formatted(r):
    return '<row r="%d">%s%s</row>' % (r, cell("A%d" % r), cell("C%d" % r))
rows = ['<row r="1">%s%s</row>' % (cell("A1", "n"), cell("B1", "oznaka"))]
for r in range(2, 5):
    rows.append('<row r="%d">%s%s</row>' % (r, cell("A%d" % r, r * 10), cell("B%d" % r, "v%d" % r)))
if kind == "cells":
    rows += [formatted(r) for r in range(1048000, LAST + 1)]
elif kind == "row-format":
    rows += ['<row r="%d" s="1" customFormat="1" ht="15"/>' % r for r in range(1048000, LAST + 1)]
elif kind == "middle":
    rows += [formatted(r) for r in range(10, 13)]
elif kind == "value-in-run":
    for r in range(1048000, LAST + 1):
        rows.append(formatted(r) if r != 1048300 else
                    '<row r="%d">%s%s</row>' % (r, cell("A%d" % r), cell("B%d" % r, "sredi")))
elif kind == "gap":
    rows += [formatted(r) for r in range(1048000, LAST + 1) if r != 1048101]
elif kind.startswith("big"):  # 10 MiB of data rows: the sheet is scanned in pieces
    rows += ['<row r="%d">%s%s</row>' % (r, cell("A%d" % r, r), cell("B%d" % r, "x" * 90))
             for r in range(5, 70001)]
    start = 700000 if kind == "big-long-run" else 1040000  # 24 MiB or 0.5 MiB of padding
    rows += [formatted(r) for r in range(start, LAST + 1)]
elif kind == "height-in-run":
    rows += [formatted(r) if r != 1048200 else '<row r="%d" ht="30" customHeight="1"/>' % r
             for r in range(1048000, LAST + 1)]
elif kind == "height-then-run":
    rows.append('<row r="5" ht="30" customHeight="1"/>')
    rows += [formatted(r) for r in range(6, LAST + 1)]
elif kind == "value-last":
    rows += [formatted(r) for r in range(1048000, LAST)]
    rows.append('<row r="%d"><c r="A%d" s="1"><v>7</v></c></row>' % (LAST, LAST))
main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
sheet = ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="%s" xmlns:r="%s"><dimension ref="A1:C%d"/>'
         '<cols><col min="1" max="3" width="12" style="1" customWidth="1"/></cols><sheetData>%s'
         '</sheetData><autoFilter ref="A1:C%d"/><tableParts count="1"><tablePart r:id="rId1"/>'
         '</tableParts></worksheet>' % (main, rel, LAST, "".join(rows), LAST))
table = ('<table xmlns="%s" id="1" name="Tabela" displayName="Tabela" ref="A1:C%d">'
         '<autoFilter ref="A1:C%d"/><tableColumns count="3"><tableColumn id="1" name="n"/>'
         '<tableColumn id="2" name="oznaka"/><tableColumn id="3" name="c"/></tableColumns>'
         '</table>' % (main, LAST, LAST))
styles = ('<styleSheet xmlns="%s"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font>'
          '</fonts><fills count="3"><fill><patternFill patternType="none"/></fill><fill>'
          '<patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid">'
          '<fgColor rgb="FFFFFF00"/></patternFill></fill></fills><borders count="1"><border><left/>'
          '<right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf '
          'numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="2"><xf '
          'numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="0" '
          'fillId="2" borderId="0" xfId="0" applyFill="1"/></cellXfs></styleSheet>' % main)
z = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/tables/table1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml"/></Types>')
z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % rel)
z.writestr("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="vaga" sheetId="1" r:id="rId1"/></sheets><definedNames><definedName name="obmocje">vaga!$A$1:$C$%d</definedName></definedNames></workbook>' % (main, rel, LAST))
z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="%s/styles" Target="styles.xml"/></Relationships>' % (rel, rel))
z.writestr("xl/styles.xml", styles)
z.writestr("xl/worksheets/sheet1.xml", sheet)
z.writestr("xl/worksheets/_rels/sheet1.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="%s/table" Target="../tables/table1.xml"/></Relationships>' % rel)
z.writestr("xl/tables/table1.xml", table)
z.close()
)PY";

// Every cell with a value (read-only openpyxl: rows as they stand in the
// file), then the dimension, the filter and the defined name.
const char* kReadBack = R"PY(
import sys, warnings, openpyxl
warnings.simplefilter("ignore")
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
ws = wb.active
print("dimension " + ws.calculate_dimension())
ws.reset_dimensions()
for row in ws.iter_rows():
    for c in row:
        if getattr(c, "value", None) is not None:
            print("%s%d=%s" % (c.column_letter, c.row, c.value))
full = openpyxl.load_workbook(sys.argv[1])
print("filter " + str(full.active.auto_filter.ref))
print("name " + full.defined_names["obmocje"].attr_text)
print("table " + full.active.tables["Tabela"].ref)
import re, zipfile
numbers = [int(n) for n in re.findall(r'<row r="(\d+)"',
                                      zipfile.ZipFile(sys.argv[1]).read("xl/worksheets/sheet1.xml").decode())]
print("rows in order" if numbers == sorted(set(numbers)) else "rows out of order: %s" % numbers[-8:])
)PY";

std::set<std::string> ValueLines(const std::string& dump) {
  std::set<std::string> lines;
  for (const auto& line : test::Lines(dump)) {
    if (line.find('=') != std::string::npos && line.find(' ') == std::string::npos) {
      lines.insert(line);
    }
  }
  return lines;
}

std::set<std::string> DataRows() {
  std::set<std::string> rows{"A1=n", "B1=oznaka"};
  for (int r = 2; r <= 4; ++r) {
    rows.insert("A" + std::to_string(r) + "=" + std::to_string(r * 10));
    rows.insert("B" + std::to_string(r) + "=v" + std::to_string(r));
  }
  return rows;
}

std::string PaddingLine(int from) {
  return "Prazne oblikovane vrstice od " + std::to_string(from) + " do konca lista so izpuščene";
}

ino_t Inode(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0);
  return info.st_ino;
}

TEST(XlsxPaddingTest, NewRowsGoBelowTheDataAndNothingIsLost) {
  const struct {
    const char* kind;
    int firstNew;                    // the row of the first of three appends
    int paddingFrom;                 // the log line's row, 0: no line
    std::vector<std::string> extra;  // values of the fixture beyond the data rows
    const char* dimension;
    const char* filter;  // after the appends
  } cases[] = {
      {"cells", 5, 1048000, {}, "A1:C7", "A1:C1048576"},
      {"row-format", 5, 1048000, {}, "A1:C7", "A1:C1048576"},
      // Formatting a person put on rows of their own is respected.
      {"middle", 13, 0, {}, "A1:C15", "A1:C1048576"},
      // A value ends the run: the rows above it stay, the new ones go below it.
      {"value-in-run", 1048301, 1048301, {"B1048300=sredi"}, "A1:C1048303", "A1:C1048576"},
      // A gap in the run does too (the rows before it are a person's).
      {"gap", 1048101, 1048102, {}, "A1:C1048103", "A1:C1048576"},
      // Row elements that only set a height go with the run.
      {"height-in-run", 5, 1048000, {}, "A1:C7", "A1:C1048576"},
      {"height-then-run", 5, 5, {}, "A1:C7", "A1:C1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TestFolder folder;
    const auto file = folder / "vaga.xlsx";
    Python(folder, kPaddedWorkbook, std::string(c.kind) + ":" + file.string());
    Service service(file, Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "oznaka"}}});
    std::set<std::string> expected = DataRows();
    expected.insert(c.extra.begin(), c.extra.end());
    ino_t before = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t logged = service.log.Size();
      ASSERT_TRUE(service.Append(std::to_string(101 + i), "t" + std::to_string(i)))
          << Joined(service.log.Texts());
      const std::vector<std::string> texts = service.log.Texts();
      const std::vector<std::string> lines(texts.begin() + static_cast<long>(logged), texts.end());
      const bool noted = test::Has(lines, PaddingLine(c.paddingFrom));
      EXPECT_EQ(noted, c.paddingFrom != 0 && i == 0) << i << "\n" << Joined(lines);
      if (i > 0) {
        EXPECT_EQ(Inode(file), before) << "append " << i << " not in place";
      }
      before = Inode(file);
      const std::string row = std::to_string(c.firstNew + i);
      expected.insert("A" + row + "=" + std::to_string(101 + i));
      expected.insert("B" + row + "=t" + std::to_string(i));
    }
    const std::string dump = Python(folder, kReadBack, file);
    EXPECT_EQ(ValueLines(dump), expected) << dump;
    EXPECT_TRUE(test::Has(test::Lines(dump), std::string("dimension ") + c.dimension)) << dump;
    EXPECT_TRUE(test::Has(test::Lines(dump), std::string("filter ") + c.filter)) << dump;
    EXPECT_TRUE(test::Has(test::Lines(dump), "name vaga!$A$1:$C$1048576")) << dump;
    EXPECT_TRUE(test::Has(test::Lines(dump), "table A1:C1048576")) << dump;
    EXPECT_TRUE(test::Has(test::Lines(dump), "rows in order")) << dump;
  }
}

// What LibreOffice reads of a padded sheet after appends: the data, then the
// new rows right below it.
TEST(XlsxPaddingTest, LibreOfficeReadsTheRowsBelowTheData) {
  TestFolder folder;
  const auto file = folder / "vaga.xlsx";
  Python(folder, kPaddedWorkbook, "cells:" + file.string());
  Service service(file, Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "oznaka"}}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(service.Append(std::to_string(101 + i), "t" + std::to_string(i)))
        << Joined(service.log.Texts());
  }
  const auto cells = test::ReadCells(folder, "libreoffice", file);
  std::set<std::string> read;
  for (const auto& [ref, cell] : cells) {
    if (cell.value != "null" && cell.value != "\"\"") {
      read.insert(ref + "=" + cell.value);
    }
  }
  // (the CSV the reader gets quotes every value)
  EXPECT_EQ(read, (std::set<std::string>{"A1=\"n\"", "B1=\"oznaka\"", "A2=\"20\"", "B2=\"v2\"",
                                         "A3=\"30\"", "B3=\"v3\"", "A4=\"40\"", "B4=\"v4\"",
                                         "A5=\"101\"", "B5=\"t0\"", "A6=\"102\"", "B6=\"t1\""}));
}

// A big sheet, whose rows are checked piece by piece: the padding is found
// across the pieces, whether it lies within the end of the sheet held in
// memory or begins before it.
TEST(XlsxPaddingTest, BigSheetLeavesOutItsPadding) {
  const char* kBigLastRows = R"PY(
import sys, warnings, openpyxl
warnings.simplefilter("ignore")
ws = openpyxl.load_workbook(sys.argv[1], read_only=True).active
print(ws.calculate_dimension())
ws.reset_dimensions()
for row in ws.iter_rows(min_row=69999, values_only=True):
    print(row[:2])
)PY";
  for (const char* kind : {"big", "big-long-run"}) {
    SCOPED_TRACE(kind);
    TestFolder folder;
    const auto file = folder / "vaga.xlsx";
    Python(folder, kPaddedWorkbook, std::string(kind) + ":" + file.string());
    Service service(file, Fields{{{"P01Stevilo", "n"}, {"P02Tekst", "oznaka"}}});
    ASSERT_TRUE(service.Append("101", "t0")) << Joined(service.log.Texts());
    EXPECT_TRUE(test::Has(service.log.Texts(),
                          PaddingLine(std::string_view(kind) == "big" ? 1040000 : 700000)));
    const ino_t before = Inode(file);
    ASSERT_TRUE(service.Append("102", "t1")) << Joined(service.log.Texts());
    EXPECT_EQ(Inode(file), before);
    EXPECT_EQ(Python(folder, kBigLastRows, file), "A1:C70002\n(69999, '" + std::string(90, 'x') +
                                                      "')\n(70000, '" + std::string(90, 'x') +
                                                      "')\n(101, 't0')\n(102, 't1')\n");
  }
}

// A value in the sheet's last row makes it full, whatever formatting is
// above it: the append fails and the file stays as it was.
TEST(XlsxPaddingTest, ValueInTheLastRowStillFillsTheSheet) {
  TestFolder folder;
  const auto file = folder / "vaga.xlsx";
  Python(folder, kPaddedWorkbook, "value-last:" + file.string());
  const std::string original = test::ReadWholeFile(file);
  Service service(file, Fields{{{"P01Stevilo", "n"}}});
  EXPECT_FALSE(service.Append("1", ""));
  ASSERT_FALSE(service.log.Texts().empty());
  EXPECT_EQ(service.log.Texts().back(), "Napaka pri shranjevanju: list je poln (1048576 vrstic)");
  EXPECT_EQ(test::ReadWholeFile(file), original);
}

}  // namespace
}  // namespace quorin
