// In-place appends to .xlsx: files made by us, openpyxl, LibreOffice and
// ExcelJS, with and without a recorded flush point, edited by another
// program in between, get hundreds of appends that write only a few
// kilobytes each and are read back by openpyxl, SheetJS, ExcelJS and
// LibreOffice; a crash at any step of an append leaves a whole file.
#include <gtest/gtest.h>

#include <functional>

#include "quorin/xlsx_format.h"
#include "support/fault_file_system.h"
#include "support/in_place_support.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::FaultFileSystem;
using test::Python;
using test::ReadWholeFile;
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
  std::vector<std::string> readers = {"openpyxl", "libreoffice"};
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
  EXPECT_FALSE(std::filesystem::exists(JournalPathOf(file)));
}

INSTANTIATE_TEST_SUITE_P(Makers, XlsxInPlace,
                         ::testing::Values(Maker{"quorin", nullptr, 2, false},
                                           Maker{"openpyxl", MakeWithOpenpyxl, 5, false},
                                           Maker{"libreoffice", MakeWithLibreOffice, 5, false},
                                           Maker{"exceljs", MakeWithExcelJs, 5, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// A crash at steps all through an in-place append (the journal, the new
// bytes, the directory, the flush, the removal): after the rollback the file
// is the one before, byte for byte, or the one after, and opens everywhere.
TEST(XlsxInPlaceCrash, CrashAtAnyStepLeavesTheFileBeforeOrAfter) {
  TestFolder folder;
  const auto file = folder / "crash.xlsx";
  ASSERT_EQ(Append(file, 1), 0u);
  ASSERT_GT(Append(file, 2), 0u);
  const std::string before = ReadWholeFile(file);
  const std::uint64_t steps = Append(file, 3);
  const std::string after = ReadWholeFile(file);
  ASSERT_GT(steps, 200u);
  const auto format = MakeXlsxFormat();
  int kept = 0, rolled = 0;
  for (std::uint64_t limit = 0; limit < steps; limit += limit < 64 || limit + 64 > steps ? 1 : 11) {
    SCOPED_TRACE("crash at step " + std::to_string(limit));
    WriteWholeFile(file, before);
    FaultFileSystem dying;
    dying.SetStepLimit(limit);
    AppendOptions options;
    options.attempts = 1;
    Weighing events(3);
    ASSERT_NE(AppendRow(dying, file, *format, test::InPlaceHeader(), events, options).status,
              AppendStatus::Stored);
    const auto files = MakeNativeFileSystem();
    rolled += RecoverFromJournal(*files, file) == JournalRecovery::RolledBack;
    const std::string now = ReadWholeFile(file);
    ASSERT_TRUE(now == before || now == after);
    kept += now == after;
  }
  EXPECT_GT(rolled, 0);
  EXPECT_GT(kept, 0);
  // Whichever way the last crash left it, the next append goes on from there.
  const bool withThree = ReadWholeFile(file) == after;
  ASSERT_GT(Append(file, 4), 0u);
  const auto cells = test::ReadCells(folder, "openpyxl", file);
  EXPECT_EQ(cells.at("B3").value, test::JsonText("t2"));
  EXPECT_EQ(cells.at(withThree ? "B5" : "B4").value, test::JsonText("t4"));
}

// A program killed by a signal stops between two of its calls that change
// files. At each such moment of an in-place append, the file as it is then,
// before any program of ours has settled the journal, is read by other
// programs: every part passes its CRC, and every reader (openpyxl also by
// the <dimension>) sees all the rows it had, the new one at most. After the
// rollback it is the file before or after, byte for byte.
TEST(XlsxInPlaceCrash, KilledBetweenTwoCallsLeavesAFileEveryReaderOpens) {
  TestFolder folder;
  const auto file = folder / "ubit.xlsx";
  ASSERT_EQ(Append(file, 1), 0u);
  ASSERT_GT(Append(file, 2), 0u);
  const std::string before = ReadWholeFile(file);
  const auto format = MakeXlsxFormat();
  std::vector<std::uint64_t> starts;
  {
    FaultFileSystem counting;
    AppendOptions options;
    Weighing events(3);
    ASSERT_EQ(AppendRow(counting, file, *format, test::InPlaceHeader(), events, options).status,
              AppendStatus::Stored);
    starts = counting.Starts();
  }
  const std::string after = ReadWholeFile(file);
  // The journal's creation, write and flush, the folder's flush, the new
  // bytes, the slot, the truncation, the flush and the removal.
  ASSERT_GE(starts.size(), 8u);
  std::vector<std::string> readers;
  if (test::NodeModules()) {
    readers = {"sheetjs", "exceljs"};
  }
  const char* kStrict = R"PY(
import sys, zipfile, openpyxl
assert zipfile.ZipFile(sys.argv[1]).testzip() is None
by_dimension = openpyxl.load_workbook(sys.argv[1], read_only=True).active
print([r[1] for r in by_dimension.iter_rows(values_only=True)])
print([r[1] for r in openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True)])
)PY";
  const std::string had = "['oznaka', 't1', 't2']\n", grown = "['oznaka', 't1', 't2', 't3']\n";
  int rolled = 0;
  for (const std::uint64_t start : starts) {
    SCOPED_TRACE("killed at step " + std::to_string(start));
    WriteWholeFile(file, before);
    FaultFileSystem dying;
    dying.SetStepLimit(start);
    AppendOptions options;
    options.attempts = 1;
    Weighing events(3);
    ASSERT_NE(AppendRow(dying, file, *format, test::InPlaceHeader(), events, options).status,
              AppendStatus::Stored);
    const std::string read = Python(folder, kStrict, file);
    EXPECT_TRUE(read == had + had || read == had + grown || read == grown + grown) << read;
    for (const auto& reader : readers) {
      SCOPED_TRACE(reader);
      const auto cells = test::ReadCells(folder, reader, file);
      EXPECT_EQ(cells.count("B2") ? cells.at("B2").value : "", test::JsonText("t1"));
      EXPECT_EQ(cells.count("B3") ? cells.at("B3").value : "", test::JsonText("t2"));
    }
    const auto files = MakeNativeFileSystem();
    rolled += RecoverFromJournal(*files, file) == JournalRecovery::RolledBack;
    const std::string now = ReadWholeFile(file);
    ASSERT_TRUE(now == before || now == after);
  }
  EXPECT_GT(rolled, 0);
}

}  // namespace
}  // namespace quorin
