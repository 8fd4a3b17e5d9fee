// An .xls workbook taking several rows in one pass over its stream: the
// same stream the rows appended one at a time leave, the sheet's last rows
// filled and the rest left for later, and the store's one rename for a
// group that fits only in part, whose note must claim no row it left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/workbook_store.h"
#include "quorin/xls_format.h"
#include "support/captured_log.h"
#include "support/numbered_record.h"
#include "support/test_support.h"
#include "support/xls_readers.h"
#include "xls/biff8_workbook.h"
#include "xls/compound_file.h"

namespace quorin {
namespace {

using test::TestFolder;

WorkbookCell Text(int column, std::string text) {
  return WorkbookCell{column, CellType::Text, 0, std::move(text)};
}
WorkbookCell Number(int column, double number) {
  return WorkbookCell{column, CellType::Number, number, {}};
}
WorkbookCell Date(int column, double serial) {
  return WorkbookCell{column, CellType::DateTime, serial, {}};
}

// Rows as the service writes them, with repeated and non-ASCII texts, a
// new date style, a row with no cells and one wider than the others.
std::vector<std::vector<WorkbookCell>> MixedRows() {
  return {
      {Number(1, 1), Text(2, "Žito"), Date(3, 45356.5)},
      {Number(1, 2), Text(2, "Žito")},
      {},
      {Number(1, 3), Text(2, "")},
      {Number(1, 4), Text(2, "koruza"), Date(3, 45357.25), Text(9, "široka")},
      {Text(2, "brez števila")},
      {Number(1, -999)},
  };
}

std::string WorkbookStreamOf(const std::filesystem::path& file) {
  CompoundFile compound = ReadCompoundFileFrom(file);
  const CompoundEntry* workbook = compound.FindStream("Workbook");
  EXPECT_NE(workbook, nullptr);
  return workbook == nullptr ? std::string() : workbook->data;
}

// xlwt's own file: a shared string table, INDEX and DBCELL records, rows
// of texts and numbers on the first of two sheets.
std::string XlwtStream(const TestFolder& folder) {
  const auto file = folder / "xlwt.xls";
  test::RunPython(
      "import xlwt\n"
      "b = xlwt.Workbook()\n"
      "s = b.add_sheet('vaga')\n"
      "b.add_sheet('drugi').write(0, 0, 'x')\n"
      "for r in range(40):\n"
      "    s.write(r, 0, r)\n"
      "    s.write(r, 1, 'vrstica %d' % r)\n"
      "b.save('" +
      file.string() + "')\n");
  return WorkbookStreamOf(file);
}

TEST(XlsGroupTest, RowsInOnePassLeaveTheStreamTheyLeaveOneAtATime) {
  TestFolder folder;
  const std::string empty = NewWorkbookStream(HeaderRow{});
  struct Case {
    const char* name;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {"new workbook", empty},
      {"after one text row", AppendRowToWorkbookStream(empty, {Text(2, "prva")})},
      {"made by xlwt", XlwtStream(folder)},
  };
  const auto rows = MixedRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string oneAtATime = c.stream;
    for (const auto& row : rows) {
      oneAtATime = AppendRowToWorkbookStream(oneAtATime, row);
    }
    const StreamAppend together = AppendRowsToWorkbookStream(c.stream, rows);
    EXPECT_EQ(together.rows, rows.size());
    EXPECT_TRUE(together.stream == oneAtATime) << "the streams differ";
  }
}

// xlwt's sheet with rows 1..`rows` taken (column A holds 0..rows-1).
std::filesystem::path NearlyFull(const TestFolder& folder, int rows) {
  const auto file = folder / "nearly.xls";
  test::RunPython(
      "import xlwt\n"
      "b = xlwt.Workbook()\n"
      "s = b.add_sheet('vaga')\n"
      "for r in range(" +
      std::to_string(rows) +
      "):\n"
      "    s.write(r, 0, r)\n"
      "b.save('" +
      file.string() + "')\n");
  return file;
}

// The last rows xlrd reads in column A, and how many rows the sheet has.
std::string LastRows(const std::filesystem::path& file) {
  return test::RunPython(
      "import xlrd\n"
      "s = xlrd.open_workbook('" +
      file.string() +
      "').sheet_by_index(0)\n"
      "print(s.nrows, [s.cell_value(r, 0) for r in range(s.nrows - 8, "
      "s.nrows)])\n");
}

TEST(XlsGroupTest, AGroupFillsTheSheetsLastRowsAndTheRestWaits) {
  TestFolder folder;
  const auto source = NearlyFull(folder, 65530);
  std::vector<std::vector<WorkbookCell>> rows;
  for (int i = 0; i < 10; ++i) {
    rows.push_back({Number(1, 100000 + i)});
  }
  const auto format = MakeXlsFormat();
  EXPECT_EQ(format->Append(test::NativeFiles(), source, folder / "full.xls", rows), 6u);
  EXPECT_EQ(LastRows(folder / "full.xls"),
            "65536 [65528.0, 65529.0, 100000.0, 100001.0, 100002.0, 100003.0, 100004.0, "
            "100005.0]\n");
  EXPECT_THROW(
      format->Append(test::NativeFiles(), folder / "full.xls", folder / "over.xls", {rows.back()}),
      WorkbookWriteError);
}

OutputRecord Weighing(int n) {
  return test::NumberedRecord(n);
}

class KeptNotes final : public CommitNotes {
 public:
  void Note(std::string_view note) override { kept = std::string(note); }
  std::optional<std::string> kept;
};

// The store's group into a sheet with room for part of it: the rows that
// fit go in one rename, and its note names the last of them (the queue's
// entries need not follow one another), so that a kill before the queue's
// delivery stores the rest later, not never; the rest then finds the sheet
// full.
TEST(XlsGroupTest, AGroupThatOverflowsTheSheetStoresWhatFitsAndTellsWhichAfterAKill) {
  TestFolder folder;
  const auto file = NearlyFull(folder, 65533);
  Settings settings;
  settings.target = "datoteka";
  settings.workbookPath = file.string();
  settings.fieldKind[1] = "P01Stevilo";
  settings.fieldName[1] = "n";
  const FixedClock clock(LocalDateTime{2024, 3, 5, 14, 7, 9, 0});
  test::CapturedLog log;
  const std::string queue = "0123456789abcdef0123456789abcdef";
  std::vector<OutputRecord> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(Weighing(500 + i));
  }
  const std::vector<std::uint64_t> numbers = {20, 21, 23, 24, 30};
  std::vector<QueuedItem> group;
  for (std::size_t i = 0; i < records.size(); ++i) {
    group.push_back({&records[i], {queue, numbers[i]}});
  }
  KeptNotes notes;
  {
    WorkbookStore store(test::NativeFiles(), settings, log, clock);
    const GroupOutcome outcome = store.StoreQueuedGroup(group, notes);
    EXPECT_EQ(outcome.stored, 3u);
    // Killed before the delivery.
  }
  ASSERT_TRUE(notes.kept);
  EXPECT_EQ(notes.kept->substr(0, 5), "G 23 ");
  WorkbookStore restarted(test::NativeFiles(), settings, log, clock);
  const GroupDelivery found = restarted.FindGroupDelivery(records[0], {queue, 20}, notes.kept);
  EXPECT_EQ(found.delivery, Delivery::Stored);
  EXPECT_EQ(found.through, 23u);
  EXPECT_EQ(LastRows(file),
            "65536 [65528.0, 65529.0, 65530.0, 65531.0, 65532.0, 500.0, 501.0, 502.0]\n");
  const std::vector<QueuedItem> rest(group.begin() + 3, group.end());
  EXPECT_EQ(restarted.StoreQueuedGroup(rest, notes).stored, 0u);
}

}  // namespace
}  // namespace quorin
