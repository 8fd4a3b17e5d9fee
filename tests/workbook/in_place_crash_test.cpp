// A crash during an in-place append, for each format that appends in place
// (.xlsx, .ods): at any step of the append the file is left as it was
// before or after it once the journal is settled, and at each moment a
// killed program can leave it, other programs open it and see the rows it
// had, the new one at most.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorin/ods_format.h"
#include "quorin/xlsx_format.h"
#include "support/fault_file_system.h"
#include "support/in_place_support.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "workbook/odfpy_workbook.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::FaultFileSystem;
using test::Python;
using test::ReadWholeFile;
using test::TestFolder;

// A weighing: its number in A, its tag "t<n>" in B, and in C a date and
// time when the format's case asks for one.
class Weighing final : public AppendEvents {
 public:
  Weighing(int n, bool dated) : n_(n), dated_(dated) {}
  std::vector<WorkbookCell> Cells() override {
    std::vector<WorkbookCell> cells{WorkbookCell{1, CellType::Number, static_cast<double>(n_), {}},
                                    WorkbookCell{2, CellType::Text, 0, "t" + std::to_string(n_)}};
    if (dated_) {
      cells.push_back(WorkbookCell{3, CellType::DateTime, 45356.5, {}});
    }
    return cells;
  }

 private:
  int n_;
  bool dated_;
};

struct InPlaceCase {
  const char* name;
  const char* extension;
  std::function<std::unique_ptr<WorkbookFormat>()> format;
  // Makes the file before the first append; null: the first append makes it.
  std::function<void(const TestFolder&, const std::filesystem::path&)> make;
  bool dated;        // the weighings carry a date (C)
  int firstRow;      // the row of weighing 1
  const char* self;  // the reader that checks the rows after the crashes
  // Between the first steps and the last ones the crash loop tries every
  // stride-th step.
  std::uint64_t stride;
  // The steps at which a killed program can stop: the journal's write
  // (over the one the append before left) and flush, the new bytes (and
  // the .xlsx slot), the truncation, the flush and the journal's
  // settlement.
  std::size_t minStarts;
  // Readers of the file as a killed program left it.
  std::vector<std::string> readers;
  std::vector<std::string> nodeReaders;
  // The format's own check of that file (every part's CRC and more).
  std::function<void(const TestFolder&, const std::filesystem::path&)> checkKilled;
};

// openpyxl, also by the <dimension>, sees all the rows the file had, the
// new one at most; every part passes its CRC.
void CheckXlsxKilled(const TestFolder& folder, const std::filesystem::path& file) {
  const char* kStrict = R"PY(
import sys, zipfile, openpyxl
assert zipfile.ZipFile(sys.argv[1]).testzip() is None
by_dimension = openpyxl.load_workbook(sys.argv[1], read_only=True).active
print([r[1] for r in by_dimension.iter_rows(values_only=True)])
print([r[1] for r in openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True)])
)PY";
  const std::string had = "['oznaka', 't1', 't2']\n", grown = "['oznaka', 't1', 't2', 't3']\n";
  const std::string read = Python(folder, kStrict, file);
  EXPECT_TRUE(read == had + had || read == had + grown || read == grown + grown) << read;
}

// The header of the weighings under a table, the sheet's filter and a
// defined name, each over the header row only: every append grows them.
const char* kOpenpyxlRanges = R"PY(
import sys, openpyxl
from openpyxl.worksheet.table import Table
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
data = wb.active
data.title = "meritve"
data.append(["n", "oznaka", "cas"])
data.add_table(Table(displayName="Tehtanja", ref="A1:C1"))
wb.defined_names.append(DefinedName("oznake", attr_text="meritve!$B$1:$B$1"))
wb.save(sys.argv[1])
)PY";

void MakeWithRanges(const TestFolder& folder, const std::filesystem::path& file) {
  Python(folder, kOpenpyxlRanges, file);
}

// As CheckXlsxKilled, and the table and the defined name end at the last
// row the sheet has: never one without the other.
void CheckXlsxRangesKilled(const TestFolder& folder, const std::filesystem::path& file) {
  CheckXlsxKilled(folder, file);
  const char* kRanges = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
sheet = wb.active
print(sheet.max_row, sheet.tables["Tehtanja"].ref, wb.defined_names["oznake"].attr_text)
)PY";
  const std::string read = Python(folder, kRanges, file);
  EXPECT_TRUE(read == "3 A1:C3 meritve!$B$1:$B$3\n" || read == "4 A1:C4 meritve!$B$1:$B$4\n")
      << read;
}

void CheckOdsKilled(const TestFolder& folder, const std::filesystem::path& file) {
  EXPECT_EQ(
      Python(folder, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).testzip())\n", file),
      "None\n");
}

class InPlaceCrash : public ::testing::TestWithParam<InPlaceCase> {
 protected:
  // One append of weighing n; the bytes it wrote in place (0: a full rewrite).
  std::uint64_t Append(const std::filesystem::path& file, int n) const {
    Weighing events(n, GetParam().dated);
    return test::AppendCountingSteps(file, *GetParam().format(), events);
  }

  // One append of weighing n through `dying`, which stops it: not stored.
  void AppendDying(const std::filesystem::path& file, int n, FaultFileSystem& dying) const {
    AppendOptions options;
    options.attempts = 1;
    Weighing events(n, GetParam().dated);
    ASSERT_NE(
        AppendRow(dying, file, *GetParam().format(), test::InPlaceHeader(), events, options).status,
        AppendStatus::Stored);
  }

  // The file made, with weighings 1 (a full rewrite) and 2 (in place).
  std::filesystem::path Prepare(const TestFolder& folder) const {
    const auto file = folder / (std::string("crash") + GetParam().extension);
    if (GetParam().make) {
      GetParam().make(folder, file);
    }
    EXPECT_EQ(Append(file, 1), 0u);
    EXPECT_GT(Append(file, 2), 0u);
    return file;
  }

  // The cell of weighing n's tag.
  std::string TagOf(int n) const { return "B" + std::to_string(GetParam().firstRow + n - 1); }
};

// A crash at steps all through an in-place append (the journal, the new
// bytes, the directory, the flush, the removal), on a file whose tail the
// append edits: after the rollback the file is the one before, byte for
// byte, or the one after, and the next append goes on from there.
TEST_P(InPlaceCrash, CrashAtAnyStepLeavesTheFileBeforeOrAfter) {
  const InPlaceCase& c = GetParam();
  TestFolder folder;
  const auto file = Prepare(folder);
  ASSERT_FALSE(HasFailure());
  const std::string before = ReadWholeFile(file);
  const std::uint64_t steps = Append(file, 3);
  const std::string after = ReadWholeFile(file);
  ASSERT_GT(steps, 200u);
  int kept = 0, rolled = 0;
  for (std::uint64_t limit = 0; limit < steps;
       limit += limit < 64 || limit + 64 > steps ? 1 : c.stride) {
    SCOPED_TRACE("crash at step " + std::to_string(limit));
    test::WriteWholeFile(file, before);
    FaultFileSystem dying;
    dying.SetStepLimit(limit);
    AppendDying(file, 3, dying);
    const auto files = MakeNativeFileSystem();
    rolled += RecoverFromJournal(*files, file).outcome == JournalRecovery::RolledBack;
    const std::string now = ReadWholeFile(file);
    ASSERT_TRUE(now == before || now == after);
    kept += now == after;
  }
  EXPECT_GT(rolled, 0);
  EXPECT_GT(kept, 0);
  // Whichever way the last crash left it, the next append goes on from there.
  const bool withThree = ReadWholeFile(file) == after;
  ASSERT_GT(Append(file, 4), 0u);
  const auto cells = test::ReadCells(folder, c.self, file);
  EXPECT_EQ(cells.at(TagOf(2)).value, test::JsonText("t2"));
  EXPECT_EQ(cells.at(TagOf(withThree ? 4 : 3)).value, test::JsonText("t4"));
  EXPECT_EQ(cells.count(TagOf(withThree ? 5 : 4)), 0u);
}

// A program killed by a signal stops between two of its calls that change
// files. At each such moment of an in-place append, the file as it is then,
// before any program of ours has settled the journal, is read by other
// programs: every part passes its CRC, and every reader sees all the rows
// it had, the new one at most. After the rollback it is the file before or
// after, byte for byte.
TEST_P(InPlaceCrash, KilledBetweenTwoCallsLeavesAFileEveryReaderOpens) {
  const InPlaceCase& c = GetParam();
  TestFolder folder;
  const auto file = Prepare(folder);
  ASSERT_FALSE(HasFailure());
  const std::string before = ReadWholeFile(file);
  std::vector<std::uint64_t> starts;
  {
    FaultFileSystem counting;
    AppendOptions options;
    Weighing events(3, c.dated);
    ASSERT_EQ(AppendRow(counting, file, *c.format(), test::InPlaceHeader(), events, options).status,
              AppendStatus::Stored);
    starts = counting.Starts();
  }
  const std::string after = ReadWholeFile(file);
  ASSERT_GE(starts.size(), c.minStarts);
  std::vector<std::string> readers = c.readers;
  if (test::NodeModules()) {
    readers.insert(readers.end(), c.nodeReaders.begin(), c.nodeReaders.end());
  }
  int rolled = 0;
  for (const std::uint64_t start : starts) {
    SCOPED_TRACE("killed at step " + std::to_string(start));
    test::WriteWholeFile(file, before);
    FaultFileSystem dying;
    dying.SetStepLimit(start);
    AppendDying(file, 3, dying);
    c.checkKilled(folder, file);
    for (const auto& reader : readers) {
      SCOPED_TRACE(reader);
      const auto cells = test::ReadCells(folder, reader, file);
      const auto tag = [&](int n) {
        return cells.count(TagOf(n)) ? cells.at(TagOf(n)).value : std::string();
      };
      EXPECT_EQ(tag(1), test::JsonText("t1"));
      EXPECT_EQ(tag(2), test::JsonText("t2"));
      EXPECT_TRUE(tag(3).empty() || tag(3) == test::JsonText("t3"));
      EXPECT_EQ(cells.count(TagOf(4)), 0u);
    }
    const auto files = MakeNativeFileSystem();
    rolled += RecoverFromJournal(*files, file).outcome == JournalRecovery::RolledBack;
    const std::string now = ReadWholeFile(file);
    ASSERT_TRUE(now == before || now == after);
  }
  EXPECT_GT(rolled, 0);
}

// .xlsx: a file of ours (its first append makes it), a date in every row.
// .ods: odfpy's file, whose tail the append edits (a run of rows split, a
// database range grown), no dates (so no full rewrite adds date styles).
INSTANTIATE_TEST_SUITE_P(Formats, InPlaceCrash,
                         ::testing::Values(InPlaceCase{"xlsx",
                                                       ".xlsx",
                                                       MakeXlsxFormat,
                                                       nullptr,
                                                       true,
                                                       2,
                                                       "openpyxl",
                                                       11,
                                                       6,
                                                       {},
                                                       {"sheetjs", "exceljs"},
                                                       CheckXlsxKilled},
                                           // openpyxl's file with a table and a
                                           // defined name that grow with every
                                           // row (written after the sheet).
                                           InPlaceCase{"xlsx_ranges",
                                                       ".xlsx",
                                                       MakeXlsxFormat,
                                                       MakeWithRanges,
                                                       true,
                                                       2,
                                                       "openpyxl",
                                                       11,
                                                       6,
                                                       {"libreoffice"},
                                                       // ExcelJS cannot open openpyxl's
                                                       // tables at all, untouched or not.
                                                       {"sheetjs"},
                                                       CheckXlsxRangesKilled},
                                           InPlaceCase{"ods",
                                                       ".ods",
                                                       MakeOdsFormat,
                                                       test::MakeWithOdfpy,
                                                       false,
                                                       5,
                                                       "odfpy",
                                                       7,
                                                       5,
                                                       {"odfpy", "libreoffice"},
                                                       {"sheetjs"},
                                                       CheckOdsKilled}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorin
