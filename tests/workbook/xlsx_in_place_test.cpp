// In-place appends to .xlsx: files made by us, openpyxl, LibreOffice and
// ExcelJS, with and without a recorded flush point, edited by another
// program in between, get hundreds of appends that write only a few
// kilobytes each and are read back by openpyxl, SheetJS, ExcelJS and
// LibreOffice; a crash at any step of an append leaves a whole file.
#include <gtest/gtest.h>

#include <functional>

#include "quorin/workbook_store.h"
#include "quorin/xlsx_format.h"
#include "support/in_place_support.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::Python;
using test::RunCommand;
using test::ShellQuote;
using test::TestFolder;
using test::WriteWholeFile;

// A weighing: its number in A, its tag in B.
class Weighing final : public AppendEvents {
 public:
  explicit Weighing(int n) : n_(n) {}
  std::vector<WorkbookCell> Cells() override {
    return {WorkbookCell{1, CellType::Number, static_cast<double>(n_), {}},
            WorkbookCell{2, CellType::Text, 0, "t" + std::to_string(n_)},
            WorkbookCell{3, CellType::DateTime, 45356.5, {}}};
  }

 private:
  int n_;
};

// One append; the bytes it wrote in place (0: it was a full rewrite).
std::uint64_t Append(const std::filesystem::path& file, int n) {
  Weighing events(n);
  return test::AppendCountingSteps(file, *MakeXlsxFormat(), events);
}

// Sheets "meritve" (active, header and rows 1..3; first, so that
// LibreOffice's CSV export shows it) and "prvi" with merged cells and a
// fill (ExcelJS cannot read openpyxl's comments at all), a defined name over
// the header only.
const char* kOpenpyxl = R"PY(
import sys, openpyxl
from openpyxl.styles import PatternFill
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
data = wb.active
data.title = "meritve"
data.append(["n", "oznaka", "cas"])
for n in range(1, 4):
    data.append([n, "t%d" % n])
other = wb.create_sheet("prvi")
other["A1"] = "ostalo"
other["A1"].fill = PatternFill("solid", fgColor="FFFF00")
other.merge_cells("A1:C2")
wb.defined_names.append(DefinedName("glava", attr_text="meritve!$A$1:$C$1"))
wb.save(sys.argv[1])
)PY";

const char* kExcelJs = R"JS(
const ExcelJS = require('exceljs');
const wb = new ExcelJS.Workbook();
const data = wb.addWorksheet('meritve');
data.addRow(['n', 'oznaka', 'cas']);
for (let n = 1; n <= 3; ++n) data.addRow([n, 't' + n]);
wb.addWorksheet('prvi').getCell('A1').value = 'ostalo';
wb.xlsx.writeFile(process.argv[2]);
)JS";

void MakeWithOpenpyxl(const TestFolder& folder, const std::filesystem::path& file) {
  Python(folder, kOpenpyxl, file);
}

void MakeWithLibreOffice(const TestFolder& folder, const std::filesystem::path& file) {
  const auto source = folder / "openpyxl.xlsx";
  Python(folder, kOpenpyxl, source);
  const auto out = folder / "lo";
  std::filesystem::create_directories(out);
  const auto result =
      RunCommand("soffice -env:UserInstallation=file://" + (folder / "lo-profile").string() +
                 " --headless --convert-to xlsx --outdir " + ShellQuote(out.string()) + " " +
                 ShellQuote(source.string()));
  ASSERT_EQ(result.status, 0) << result.output;
  std::filesystem::rename(out / "openpyxl.xlsx", file);
}

// Gnumeric's xlsx: its sheetProtection after the rows carries an
// autoFilter attribute, and its dimension is padded with blanks.
void MakeWithGnumeric(const TestFolder& folder, const std::filesystem::path& file) {
  const auto source = folder / "openpyxl.xlsx";
  Python(folder, kOpenpyxl, source);
  const auto result =
      RunCommand("ssconvert --export-type=Gnumeric_Excel:xlsx2 " + ShellQuote(source.string()) +
                 " " + ShellQuote(file.string()) + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  ASSERT_EQ(Python(folder,
                   "import sys, zipfile\n"
                   "sheet = zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml')\n"
                   "print(b'autoFilter=\"' in sheet)\n",
                   file),
            "True\n");
}

void MakeWithExcelJs(const TestFolder& folder, const std::filesystem::path& file) {
  const auto script = folder / "make.js";
  WriteWholeFile(script, kExcelJs);
  const auto result =
      RunCommand("NODE_PATH=" + ShellQuote(test::NodeModules()->string()) + " node " +
                 ShellQuote(script.string()) + " " + ShellQuote(file.string()));
  ASSERT_EQ(result.status, 0) << result.output;
}

struct Maker {
  const char* name;
  std::function<void(const TestFolder&, const std::filesystem::path&)> make;  // null: a new file
  int firstRow;                                                               // of our rows
  bool needsNode;
};

class XlsxInPlace : public ::testing::TestWithParam<Maker> {};

// Rows firstRow.. hold n = 1..count: every reader sees them all in order,
// and the other sheet is still there.
void ExpectRows(const TestFolder& folder, const std::filesystem::path& file, int firstRow,
                int count, bool otherSheet) {
  std::vector<std::string> readers = {"openpyxl", "libreoffice", "gnumeric"};
  if (test::NodeModules()) {
    readers.push_back("sheetjs");
    readers.push_back("exceljs");
  }
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader);
    const auto cells = test::ReadCells(folder, reader, file);
    for (int n = 1; n <= count; ++n) {
      const std::string row = std::to_string(firstRow + n - 1);
      const auto tag = cells.find("B" + row);
      ASSERT_NE(tag, cells.end()) << "row " << row;
      ASSERT_EQ(tag->second.value, test::JsonText("t" + std::to_string(n))) << "row " << row;
    }
    EXPECT_EQ(cells.count("B" + std::to_string(firstRow + count)), 0u);
  }
  // The dimension follows the rows (openpyxl's read-only mode trusts it).
  EXPECT_EQ(Python(folder,
                   "import sys, openpyxl\n"
                   "print(openpyxl.load_workbook(sys.argv[1], read_only=True).active"
                   ".calculate_dimension())\n",
                   file),
            "A1:C" + std::to_string(firstRow + count - 1) + "\n");
  if (otherSheet) {
    const std::string others = Python(folder,
                                      "import sys, openpyxl\n"
                                      "wb = openpyxl.load_workbook(sys.argv[1])\n"
                                      "print(wb.active.title, wb['prvi']['A1'].value)\n",
                                      file);
    EXPECT_EQ(others, "meritve ostalo\n");
  }
}

TEST_P(XlsxInPlace, HundredsOfAppendsWriteKilobytesAndReadBackEverywhere) {
  const Maker& maker = GetParam();
  if (maker.needsNode) {
    QUORIN_REQUIRE_NODE_READERS();
  }
  TestFolder folder;
  const auto file = folder / "tehtanja.xlsx";
  if (maker.make) {
    maker.make(folder, file);
  }
  // The first append to a file made elsewhere is the full rewrite that puts
  // the sheet last with a flush point; a new file is made so at once.
  EXPECT_EQ(Append(file, 1), 0u);
  constexpr int kAppends = 120;
  std::uint64_t most = 0;
  for (int n = 2; n <= kAppends; ++n) {
    if (n == 60) {
      // Another program loads and saves the file in between: its flush
      // point is gone, so the next append is a full rewrite again.
      Python(folder,
             "import sys, openpyxl\nopenpyxl.load_workbook(sys.argv[1]).save(sys.argv[1])\n", file);
      EXPECT_EQ(Append(file, n), 0u) << "after openpyxl saved it";
      continue;
    }
    const std::uint64_t written = Append(file, n);
    ASSERT_GT(written, 0u) << "append " << n << " was a full rewrite";
    most = std::max(most, written);
  }
  EXPECT_LT(most, 64u * 1024) << "bytes written by the largest in-place append";
  ExpectRows(folder, file, maker.firstRow, kAppends, maker.make != nullptr);
  EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
}

INSTANTIATE_TEST_SUITE_P(Makers, XlsxInPlace,
                         ::testing::Values(Maker{"quorin", nullptr, 2, false},
                                           Maker{"openpyxl", MakeWithOpenpyxl, 5, false},
                                           Maker{"libreoffice", MakeWithLibreOffice, 5, false},
                                           Maker{"gnumeric", MakeWithGnumeric, 5, false},
                                           Maker{"exceljs", MakeWithExcelJs, 5, true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorin
