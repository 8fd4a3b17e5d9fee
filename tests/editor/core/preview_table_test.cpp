/*
 * Exercises the preview grid from setup to sorting. Prepare fixes the columns from the kinds and
 * names of the field slots and empties the grid, AppendRow then adds one record at the bottom, and
 * SortByColumn reorders what is there. Slots and rows count from 1 but columns from 0, so slot n
 * is shown in column n - 1. The helpers build sparse slot arrays and read back a whole column.
 */
#include "core/preview_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::editor {
namespace {

// Builds the array from slot and text pairs; slots not listed keep their default. The list is
// taken by value so that its texts can be moved out.
FieldArray Fields(std::vector<std::pair<int, std::string>> set) {
  FieldArray fields;
  for (auto& [slot, text] : set) {
    fields[slot] = std::move(text);
  }
  return fields;
}

RowTexts Texts(std::vector<std::pair<int, std::string>> set) {
  RowTexts texts;
  for (auto& [slot, text] : set) {
    texts[slot] = std::move(text);
  }
  return texts;
}

std::vector<std::string> Column(const PreviewTable& table, int column) {
  std::vector<std::string> cells;
  for (int row = 1; row <= table.PreviewRowCount(); ++row) {
    cells.push_back(table.Cell(row, column));
  }
  return cells;
}

// The number of names sets the number of columns, but the columns are filled from slot 1 upwards
// without skipping gaps. Three names in slots 1, 3 and 5 therefore show slots 1, 2 and 3: an
// untitled column appears for slot 2 and "peti" is left out.
TEST(PreviewTable, NamesInSlotsOneThreeAndFive) {
  PreviewTable table;
  table.Prepare(Fields({{1, "P01Tekst"}, {3, "P03Tekst"}, {5, "P05Tekst"}}),
                Fields({{1, "prvi"}, {3, "tretji"}, {5, "peti"}}));
  ASSERT_EQ(table.ColumnCount(), 3);
  EXPECT_EQ(table.Title(0), "prvi");
  EXPECT_EQ(table.Title(1), "");
  EXPECT_EQ(table.Title(2), "tretji");
  table.AppendRow(Texts({{1, "a"}, {3, "c"}, {5, "e"}}));
  EXPECT_EQ(table.Cell(1, 0), "a");
  EXPECT_EQ(table.Cell(1, 1), "");
  EXPECT_EQ(table.Cell(1, 2), "c");
  EXPECT_EQ(table.Cell(1, 3), "");  // slot 5 is not shown
}

// AppendRow returns the number of the new row, and rows are counted even when there is no column
// to show them in.
TEST(PreviewTable, NoNamesStillCountsRows) {
  PreviewTable table;
  table.Prepare(Fields({{1, "Datum"}}), FieldArray{});
  EXPECT_EQ(table.ColumnCount(), 0);
  EXPECT_EQ(table.AppendRow(Texts({{1, "20.12.2026"}})), 1);
  EXPECT_EQ(table.AppendRow(Texts({{1, "20.12.2026"}})), 2);
  EXPECT_EQ(table.PreviewRowCount(), 2);
}

TEST(PreviewTable, RightAlignmentByKind) {
  PreviewTable table;
  table.Prepare(Fields({{1, "Datum in ura"},
                        {2, "P02Stevilo"},
                        {3, "P03Tekst"},
                        {4, "Ura"},
                        {5, "Poljubno"},
                        {6, "Datum"},
                        {7, "datum"},
                        {8, "<brez>"},
                        {10, "P10Stevilo"}}),
                Fields({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}, {7, "g"}}));
  // Indexed by slot: a right-aligned kind holds its column, slot - 1, and others hold -1. Slot 10
  // gives 9 although only seven columns exist, so the array does not depend on the names.
  const std::array<int, kFieldSlots + 1> expected{-1, 0, 1, -1, 3, -1, 5, -1, -1, -1, 9};
  EXPECT_EQ(table.RightAlignedColumns(), expected);
  const std::vector<bool> right = {true, true, false, true, false, true, false};
  for (int column = 0; column < table.ColumnCount(); ++column) {
    EXPECT_EQ(table.RightAligned(column), right[column]) << column;
  }
}

TEST(PreviewTable, PrepareStartsOver) {
  PreviewTable table;
  table.Prepare(Fields({{1, "P01Tekst"}}), Fields({{1, "a"}, {2, "b"}}));
  table.AppendRow(Texts({{1, "x"}}));
  table.AppendRow(Texts({{1, "y"}}));
  table.Prepare(Fields({{1, "P01Tekst"}}), Fields({{1, "a"}}));
  EXPECT_EQ(table.PreviewRowCount(), 0);
  EXPECT_EQ(table.ColumnCount(), 1);
  EXPECT_EQ(table.AppendRow(Texts({{1, "z"}})), 1);
  EXPECT_EQ(table.Cell(1, 0), "z");
}

TEST(PreviewTable, SortThenTheNextRecordGoesToTheLastRow) {
  PreviewTable table;
  table.Prepare(Fields({{1, "P01Stevilo"}, {2, "Datum in ura"}, {3, "P02Tekst"}}),
                Fields({{1, "teza"}, {2, "cas"}, {3, "koda"}}));
  table.AppendRow(Texts({{1, "10,5"}, {2, "01.02.2026 08:00:00"}, {3, "b"}}));
  table.AppendRow(Texts({{1, "9,25"}, {2, "31.12.2025 23:00:00"}, {3, "C"}}));
  table.AppendRow(Texts({{1, "-999"}, {2, "01.01.2026 00:00:00"}, {3, "a"}}));
  table.AppendRow(Texts({{1, "100"}, {2, "01.02.2026 07:59:59"}, {3, "a"}}));

  table.SortByColumn(0, true);  // by value, not by text
  EXPECT_EQ(Column(table, 0), (std::vector<std::string>{"-999", "9,25", "10,5", "100"}));
  // Compared as plain text, 01.01.2026 would come before 31.12.2025; here the row of 2025 comes
  // first.
  table.SortByColumn(1, true);  // by date, year first
  EXPECT_EQ(Column(table, 0), (std::vector<std::string>{"9,25", "-999", "100", "10,5"}));
  // "C" comes last in descending order because capitals sort below lower-case letters. The two "a"
  // rows stay as the date sort left them, -999 before 100.
  table.SortByColumn(2, false);  // text, descending; equal texts keep their order
  EXPECT_EQ(Column(table, 2), (std::vector<std::string>{"b", "a", "a", "C"}));
  EXPECT_EQ(Column(table, 0), (std::vector<std::string>{"10,5", "-999", "100", "9,25"}));

  // The sort is not kept up: the new record becomes row 5 whatever its value, and its unset slot 2
  // reads as an empty cell.
  EXPECT_EQ(table.AppendRow(Texts({{1, "1"}, {3, "new"}})), 5);
  EXPECT_EQ(table.Cell(5, 2), "new");
  EXPECT_EQ(table.Cell(5, 1), "");
}

// Capitals mark the call before a change and small letters the call after it, so the string proves
// that the calls come in pairs. Both calls of an append carry the number of the new row.
TEST(PreviewTable, ObserverHearsEveryChange) {
  struct Recorder final : PreviewTableObserver {
    void BeforeReset() override { events += "R"; }
    void AfterReset() override { events += "r"; }
    void BeforeAppend(int row) override { events += "A" + std::to_string(row); }
    void AfterAppend(int row) override { events += "a" + std::to_string(row); }
    void BeforeSort() override { events += "S"; }
    void AfterSort() override { events += "s"; }
    std::string events;
  } recorder;
  PreviewTable table;
  table.SetObserver(&recorder);
  table.Prepare(Fields({{1, "P01Tekst"}}), Fields({{1, "a"}}));
  table.AppendRow({});
  table.AppendRow({});
  table.SortByColumn(0, true);
  table.SortByColumn(4, true);  // no such column: nothing
  EXPECT_EQ(recorder.events, "RrA1a1A2a2Ss");
}

}  // namespace
}  // namespace quorin::editor
