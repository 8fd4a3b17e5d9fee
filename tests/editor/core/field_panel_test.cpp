// The field panel's rules and the value lists' file poljubno.txt.
#include "core/field_panel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "quorin/file_system.h"
#include "quorin/slot_values.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace quorin::editor {
namespace {

using test::CapturedLog;
using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

// The whole vector is compared, so adding, renaming or moving a kind fails here. The sequence is
// four fixed entries, a Stevilo and Tekst pair for each of P01 to P06, then Poljubno: 4 + 12 + 1 =
// 17.
TEST(FieldKinds, SeventeenInTheirOrder) {
  const std::vector<std::string> expected = {
      "<brez>",     "Datum",    "Ura",        "Datum in ura", "P01Stevilo", "P01Tekst",
      "P02Stevilo", "P02Tekst", "P03Stevilo", "P03Tekst",     "P04Stevilo", "P04Tekst",
      "P05Stevilo", "P05Tekst", "P06Stevilo", "P06Tekst",     "Poljubno"};
  EXPECT_EQ(FieldKinds(), expected);
}

// The second argument is taken over only when the current name holds nothing but white space; a
// blank and a tab count as empty. A name that is kept comes back untouched, outer blanks included,
// so " Teza " is not trimmed.
TEST(FieldPanel, KindChangeFillsOnlyABlankName) {
  EXPECT_EQ(NameForKindChange("", "Ura"), "Ura");
  EXPECT_EQ(NameForKindChange(" \t", "<brez>"), "<brez>");
  EXPECT_EQ(NameForKindChange("Teza", "Datum"), "Teza");
  EXPECT_EQ(NameForKindChange(" Teza ", "Datum"), " Teza ");
}

// One kind and what its sample must look like. A missing text differs from an empty one: P02Tekst
// has a sample that is empty because its slot is, while Poljubno and unknown kinds have no sample
// at all.
struct SampleCase {
  const char* kind;
  std::optional<std::string> text;
  bool rightToLeft;
  bool makeEditable;
  bool logsFailure;
};

class SampleCases : public testing::TestWithParam<SampleCase> {};

TEST_P(SampleCases, ShowsTheKindsValue) {
  SlotValues slots;
  slots.Clear();
  // P01Tekst shows this value unchanged, whereas P01Stevilo shows "0012,50": the sign and the unit
  // go, the decimal point becomes a comma and the leading zeros stay.
  StoreSlotValue(slots, 1, "+0012.50kg");  // only P01 filled
  const LocalDateTime now{2024, 3, 5, 14, 7, 9, 0};
  CapturedLog log;
  // The log switch is on, so a failed conversion reaches the captured log and logsFailure can be
  // checked from whether any text arrived.
  const Sample s = SampleFor(GetParam().kind, slots, now, SwitchedLog(log, true));
  EXPECT_EQ(s.text, GetParam().text);
  EXPECT_EQ(s.rightToLeft, GetParam().rightToLeft);
  EXPECT_EQ(s.makeEditable, GetParam().makeEditable);
  EXPECT_EQ(!log.Texts().empty(), GetParam().logsFailure);
}

// An unfilled slot read as a number gives "-999" and logs a failure; read as text it gives an
// empty string and logs nothing. Kinds match by exact case, so "datum" is as unknown as
// "P07Tekst".
INSTANTIATE_TEST_SUITE_P(Kinds, SampleCases,
                         testing::Values(SampleCase{"Datum", "05.03.2024", true, false, false},
                                         SampleCase{"Ura", "14:07:09", true, false, false},
                                         SampleCase{"Datum in ura", "05.03.2024 14:07:09", true,
                                                    false, false},
                                         SampleCase{"P01Tekst", "+0012.50kg", false, false, false},
                                         SampleCase{"P01Stevilo", "0012,50", true, false, false},
                                         SampleCase{"P02Tekst", "", false, false, false},
                                         SampleCase{"P02Stevilo", "-999", true, false, true},
                                         SampleCase{"P06Stevilo", "-999", true, false, true},
                                         SampleCase{"Poljubno", std::nullopt, false, true, false},
                                         SampleCase{"<brez>", std::nullopt, false, false, false},
                                         SampleCase{"P07Tekst", std::nullopt, false, false, false},
                                         SampleCase{"datum", std::nullopt, false, false, false}));

// Add stores the value as given, so "Alfa " keeps its trailing blank, and returns false without
// changing the row for a repeat or an all-blank text. Serialise writes the headers of all six
// rows, even for empty lists, and ends each line with CR LF.
TEST(CustomValueLists, AddKeepsAlphabeticalOrderAndRefusesBlanksAndRepeats) {
  CustomValueLists lists;
  EXPECT_TRUE(lists.Add(2, "beta"));
  EXPECT_TRUE(lists.Add(2, "Alfa "));
  EXPECT_TRUE(lists.Add(2, "gama"));
  EXPECT_FALSE(lists.Add(2, "beta"));
  EXPECT_FALSE(lists.Add(2, "   "));
  EXPECT_FALSE(lists.Add(2, ""));
  EXPECT_EQ(lists.Row(2), (CustomValueLists::List{"Alfa ", "beta", "gama"}));
  EXPECT_TRUE(lists.Row(1).empty());
  EXPECT_EQ(lists.Serialise(),
            "[edata1]\r\n[edata2]\r\nAlfa \r\nbeta\r\ngama\r\n[edata3]\r\n[edata4]\r\n"
            "[edata5]\r\n[edata6]\r\n");
}

struct ParseCase {
  const char* name;
  std::string file;
  // Indexed by row number, so element 0 is unused and rows 1 to 6 need no offset. Trailing rows
  // left out of an initialiser are empty lists.
  std::array<CustomValueLists::List, 7> expected;
};

class ParseCases : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCases, ReadsTheGroups) {
  CustomValueLists lists;
  lists.Add(3, "kept");  // a row without a group in the file keeps its list
  lists.Parse(GetParam().file);
  for (int n = 1; n <= kFieldRows; ++n) {
    std::vector<std::string> want = GetParam().expected[n];
    // The expected lists leave "kept" out, so it is added when the file has no group for row 3. A
    // group that is present but empty clears the row instead, which the case with a bare [edata3]
    // header proves.
    if (n == 3 && GetParam().file.find("[edata3]") == std::string::npos) {
      want.insert(want.begin(), "kept");
    }
    EXPECT_EQ(lists.Row(n), want) << "row " << n;
  }
}

// Values come back sorted: b, a in the file gives a, b. A header numbered 0 or 7 still ends the
// group before it, so "zero" is dropped and not added to row 1. Each case name becomes part of a
// test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseCases,
    testing::Values(
        ParseCase{"Plain", "[edata1]\r\nb\r\na\r\n[edata2]\r\nx\r\n", {{{}, {"a", "b"}, {"x"}}}},
        ParseCase{"LinesBeforeTheFirstHeaderAndGroupSevenIgnored",
                  "stray\r\n[edata7]\r\nseven\r\n[edata1]\r\none\r\n[edata0]\r\nzero\r\n",
                  {{{}, {"one"}}}},
        ParseCase{"SecondGroupForARowReplacesTheFirst",
                  "[edata1]\r\nold\r\n[edata2]\r\ntwo\r\n[edata1]\r\nnew\r\n",
                  {{{}, {"new"}, {"two"}}}},
        ParseCase{"ValuesTrimmedEmptyLinesSkippedLfAccepted",
                  "  [edata4]  \n  spaced  \n\n\t\n[edata3]\r\n",
                  {{{}, {}, {}, {}, {"spaced"}}}},
        ParseCase{"HeaderNeedsTheExactPrefix",
                  "[Edata1]\r\nx\r\n[edata 1]\r\ny\r\n[edataX]\r\nz\r\n",
                  {{}}}),
    [](const testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

TEST(CustomValueLists, SaveAndLoadRoundTripThroughTheFile) {
  TestFolder folder;
  CustomValueLists lists;
  lists.Add(1, "Tehtnica 1");
  lists.Add(6, " z blanks ");
  lists.Save(test::NativeFiles(), folder / "poljubno.txt");
  EXPECT_EQ(ReadWholeFile(folder / "poljubno.txt"),
            "[edata1]\r\nTehtnica 1\r\n[edata2]\r\n[edata3]\r\n[edata4]\r\n[edata5]\r\n"
            "[edata6]\r\n z blanks \r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                          std::filesystem::directory_iterator()),
            1);  // nothing left beside it
  CustomValueLists again;
  again.Load(test::NativeFiles(), folder / "poljubno.txt");
  EXPECT_EQ(again.Row(1), CustomValueLists::List{"Tehtnica 1"});
  EXPECT_EQ(again.Row(6), CustomValueLists::List{"z blanks"});  // the read trims
}

TEST(CustomValueLists, LoadOfAMissingFileWritesTheListsFirst) {
  TestFolder folder;
  CustomValueLists lists;
  lists.Add(2, "b");
  lists.Load(test::NativeFiles(), folder / "poljubno.txt");
  EXPECT_EQ(ReadWholeFile(folder / "poljubno.txt"),
            "[edata1]\r\n[edata2]\r\nb\r\n[edata3]\r\n[edata4]\r\n[edata5]\r\n[edata6]\r\n");
  EXPECT_EQ(lists.Row(2), CustomValueLists::List{"b"});
}

TEST(CustomValueLists, UnwritableFileThrowsAndKeepsTheLists) {
  TestFolder folder;
  CustomValueLists lists;
  lists.Add(1, "a");
  const auto file = folder / "missing" / "poljubno.txt";
  try {
    lists.Save(test::NativeFiles(), file);
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const quorin::FileError& error) {
    // Our own lead, then the system's reason.
    EXPECT_EQ(std::string(error.what()),
              "Ne morem pisati datoteke " + file.string() + ": " + std::strerror(ENOENT));
  }
  EXPECT_EQ(lists.Row(1), CustomValueLists::List{"a"});
}

TEST(OutputFile, FormatLabelsByExtension) {
  // Only an exact lower-case extension of the last path part counts: ".XLSX" and a folder called
  // "d.xlsx" both fall back to the CSV label, as does an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/t.xlsx", "Excel XML (*.xlsx)"},
      {"/d/t.xls", "Excel 97-2003 (*.xls)"},
      {"/d/t.ods", "LibreOffice/OpenOffice (*.ods)"},
      {"/d/t.csv", "Comma-delimited files (*.csv)"},
      {"/d/t.XLSX", "Comma-delimited files (*.csv)"},
      {"/d.xlsx/t", "Comma-delimited files (*.csv)"},
      {"", "Comma-delimited files (*.csv)"},
  };
  for (const auto& [name, label] : cases) {
    EXPECT_EQ(FormatLabel(FormatFromExtension(name)), label) << name;
  }
  // Asserted, because the checks below index up to element 3.
  ASSERT_EQ(OutputFileFilters().size(), 4u);
  EXPECT_EQ(OutputFileFilters()[0].label, "Excel XML (*.xlsx)");
  EXPECT_EQ(OutputFileFilters()[0].pattern, "*.xlsx");
  EXPECT_EQ(OutputFileFilters()[3].label, "Comma-delimited files (*.csv)");
}

}  // namespace
}  // namespace quorin::editor
