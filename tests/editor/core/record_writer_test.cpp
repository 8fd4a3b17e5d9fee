#include "core/record_writer.h"

#include <gtest/gtest.h>

#include "live_support.h"
#include "quorin/file_system.h"
#include "quorin/workbook_store.h"
#include "support/captured_log.h"
#include "support/fault_file_system.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin::editor {
namespace {

using quorin::test::Dump;
using quorin::test::Has;
using quorin::test::Joined;
using quorin::test::ReadWholeFile;
using quorin::test::TestFolder;
using quorin::test::WriteWholeFile;

// The editor's field slots: every kind, names in slots 1..6 and 8.
Settings EditorSettings(bool logOn) {
  Settings settings;
  settings.logOn = logOn;
  const std::pair<const char*, const char*> slots[] = {
      {"Datum in ura", "cas"}, {"P01Stevilo", "teza"}, {"P02Tekst", "koda"},
      {"Poljubno", "opomba"},  {"Ura", "ura"},         {"P03Stevilo", "prazno"},
      {"<brez>", ""},          {"Datum", "datum"},     {"P07Tekst", ""},
      {"p01tekst", ""}};
  // Slots count from 1 and the array from 0. The array needs at least kFieldSlots entries, or the
  // loop reads past its end.
  for (int i = 1; i <= kFieldSlots; ++i) {
    settings.fieldKind[i] = slots[i - 1].first;
    settings.fieldName[i] = slots[i - 1].second;
  }
  // The text for the Poljubno slot. Its apostrophe shows that the value reaches the grid and both
  // file formats unaltered.
  settings.fieldData[4] = "O'Neil";
  return settings;
}

struct Writer {
  explicit Writer(bool logOn = true, AppendOptions options = {},
                  FileSystem& files = quorin::test::NativeFiles())
      : settings(EditorSettings(logOn)),
        clock(LocalDateTime{2026, 12, 20, 14, 7, 9}),
        writer(files, settings, slots, table, view, log, clock, options) {
    table.Prepare(settings.fieldKind, settings.fieldName);
    slots.Store(1, "+0012.50kg");
    slots.Store(2, "A17");
  }
  Settings settings;
  FixedClock clock;
  SlotValues slots;
  PreviewTable table;
  test::RecordingView view;
  quorin::test::CapturedLog log;
  EditorRecordWriter writer;
};

// The dump line of `cell` ("vaga!A2 ..."), empty when there is none.
std::string DumpLine(const std::vector<std::string>& dump, const std::string& cell) {
  for (const auto& line : dump) {
    // The blank after the cell name keeps "vaga!A1" from matching the line of "vaga!A10".
    if (line.starts_with(cell + " ")) {
      return line;
    }
  }
  return {};
}

// A date/time cell of the moment 2026-12-20 14:07:09 whose display pattern
// holds the date, the time or both.
void ExpectMoment(const std::vector<std::string>& dump, const std::string& cell, bool date,
                  bool time) {
  // Date, time and combined cells all hold the full moment; only the display pattern differs. A
  // Ura cell thus still carries the date, which its pattern hides.
  const std::string line = DumpLine(dump, cell);
  EXPECT_TRUE(line.starts_with(cell + " d 2026-12-20T14:07:09 fmt=")) << line;
  EXPECT_EQ(line.find("yyyy") != std::string::npos, date) << line;
  EXPECT_EQ(line.find("hh:mm:ss") != std::string::npos, time) << line;
}

std::vector<std::string> GridRow(const PreviewTable& table, int row) {
  std::vector<std::string> cells;
  for (int column = 0; column < table.ColumnCount(); ++column) {
    cells.push_back(table.Cell(row, column));
  }
  return cells;
}

TEST(EditorRecordWriter, NewWorkbookGetsHeaderAndRowAndTheGridTheSameValues) {
  TestFolder folder;
  const auto file = folder / "vaga.xlsx";
  Writer w;
  const AppendResult result = w.writer.AppendRecordToWorkbook(file.string());
  ASSERT_EQ(result.status, AppendStatus::Stored) << result.message;

  ASSERT_EQ(w.table.PreviewRowCount(), 1);
  // Seven names give seven columns, so the grid ends with the empty slot 7, and the date in slot 8
  // appears only in the file.
  EXPECT_EQ(GridRow(w.table, 1), (std::vector<std::string>{"20.12.2026 14:07:09", "0012,50", "A17",
                                                           "O'Neil", "14:07:09", "-999", ""}));

  const auto dump = Dump("xlsx", file);
  const std::string all = Joined(dump);
  EXPECT_TRUE(Has(dump, "sheets: vaga")) << all;
  EXPECT_TRUE(Has(dump, "vaga!A1 s cas bold fill=C0C0C0 top=thin bottom=thin right")) << all;
  EXPECT_TRUE(Has(dump, "vaga!H1 s datum right")) << all;  // beyond the 7 named columns
  ExpectMoment(dump, "vaga!A2", true, true);
  // The grid shows the text "0012,50", but the workbook gets a real number.
  EXPECT_TRUE(Has(dump, "vaga!B2 n 12.5")) << all;
  EXPECT_TRUE(Has(dump, "vaga!C2 s A17")) << all;
  EXPECT_TRUE(Has(dump, "vaga!D2 s O'Neil")) << all;
  ExpectMoment(dump, "vaga!E2", false, true);
  EXPECT_TRUE(Has(dump, "vaga!F2 n -999.0")) << all;  // slot P03 not filled
  ExpectMoment(dump, "vaga!H2", true, false);
  for (const auto& line : dump) {  // <brez>, P07Tekst (empty) and a wrong-case kind: no cell
    EXPECT_FALSE(line.starts_with("vaga!G2") || line.starts_with("vaga!I2") ||
                 line.starts_with("vaga!J2"))
        << line;
  }
  // Opening, creating and saving log nothing; the failed conversion of the
  // empty P03 logs its two lines.
  EXPECT_EQ(w.log.Texts().size(), 2u) << Joined(w.log.Texts());
  EXPECT_TRUE(w.view.lines.empty());
  EXPECT_EQ(w.view.fileFailed, 0);
}

TEST(EditorRecordWriter, EveryMessageAddsARowBelowTheLast) {
  TestFolder folder;
  const auto file = folder / "vaga.csv";
  Writer w(false);
  ASSERT_EQ(w.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
  w.slots.Clear();  // a message that filled no value slot still gives a row
  w.clock.Set(LocalDateTime{2026, 12, 20, 14, 7, 10});
  ASSERT_EQ(w.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
  const auto lines = quorin::test::Lines(ReadWholeFile(file));
  ASSERT_EQ(lines.size(), 3u) << ReadWholeFile(file);
  // The fields are slots 1 to 8 in order: both number kinds fall back to -999, the empty P02 and
  // slot 7 leave nothing between the semicolons, and the fixed text is quoted. The lines are split
  // at LF, so the CR of the line end is still there.
  EXPECT_EQ(lines[2], "20.12.2026 14:07:10;-999;;\"O'Neil\";14:07:10;-999;;20.12.2026\r");
  EXPECT_EQ(GridRow(w.table, 2), (std::vector<std::string>{"20.12.2026 14:07:10", "-999", "",
                                                           "O'Neil", "14:07:10", "-999", ""}));
  EXPECT_TRUE(w.log.Texts().empty());  // the log switch is off
}

// The live test killed during an in-place append leaves its journal; a line
// then added to the file by hand makes it another file than the journal's.
// The next record sets the journal aside (logged), rolls nothing back, and
// adds its row after the hand-made line.
TEST(EditorRecordWriter, AJournalOfAFileChangedSinceIsSetAsideNotRolledBack) {
  TestFolder folder;
  const auto file = folder / "vaga.csv";
  Writer w;
  ASSERT_EQ(w.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
  const std::string before = ReadWholeFile(file);
  std::vector<std::uint64_t> starts;
  {
    quorin::test::FaultFileSystem counting;
    Writer counter(true, {}, counting);
    ASSERT_EQ(counter.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
    starts = counting.Starts();
    WriteWholeFile(file, before);
    // As before that append: no journal yet.
    std::filesystem::remove(file.string() + ".journal");
  }
  ASSERT_GE(starts.size(), 5u);
  {
    // Stopped right after the file's new bytes went in: the row is there,
    // the journal too.
    quorin::test::FaultFileSystem dying;
    // The last two changes: the file's flush and the journal's settlement.
    dying.SetStepLimit(starts[starts.size() - 2]);
    AppendOptions options;
    options.attempts = 1;
    Writer killed(true, options, dying);
    ASSERT_NE(killed.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
  }
  const auto journal = file.string() + ".journal";
  ASSERT_TRUE(std::filesystem::exists(journal));
  const std::string byHand = ReadWholeFile(file) + "ročno;dodano\r\n";
  WriteWholeFile(file, byHand);

  w.log.Clear();
  ASSERT_EQ(w.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
  const auto logged = w.log.Texts();
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "Datoteko je medtem spremenil drug program, dnevnik sprememb odložen: " +
                           journal + ".odlozen-1"),
            1)
      << Joined(logged);
  const std::string now = ReadWholeFile(file);
  EXPECT_TRUE(now.starts_with(byHand)) << now;
  EXPECT_EQ(quorin::test::Lines(now).size(), quorin::test::Lines(byHand).size() + 1) << now;
  EXPECT_FALSE(JournalUnsettled(quorin::test::NativeFiles(), file));
  EXPECT_TRUE(std::filesystem::exists(journal + ".odlozen-1"));
}

TEST(EditorRecordWriter, DamagedFileAddsNoRowAnywhere) {
  TestFolder folder;
  const auto file = folder / "pokvarjena.xlsx";
  // Starts with the signature of a zip archive, as an xlsx file does, but no archive follows, so
  // opening it fails.
  const std::string damaged = "PK\x03\x04 to ni zip";
  WriteWholeFile(file, damaged);
  Writer w;
  w.log.Take();
  const AppendResult result = w.writer.AppendRecordToWorkbook(file.string());
  // A read failure stops before the grid is touched and leaves the file's bytes as they were. It
  // is reported as a line in the view and in the log, and the file box is not marked.
  EXPECT_EQ(result.status, AppendStatus::ReadFailed);
  EXPECT_EQ(w.table.PreviewRowCount(), 0);
  EXPECT_EQ(ReadWholeFile(file), damaged);
  EXPECT_EQ(w.view.fileFailed, 0);
  ASSERT_EQ(w.view.lines.size(), 1u);
  EXPECT_TRUE(w.view.lines[0].starts_with("Napaka pri odpiranju, odpiram: " + file.string()));
  const auto log = w.log.Texts();
  EXPECT_TRUE(Has(log, "Napaka pri odpiranju, odpiram: " + file.string())) << Joined(log);
}

// The workbook stays locked by another program for all three attempts: the
// grid keeps the row, the box turns red, "Napaka: " with the message is
// logged with the log switch on; a later record that can be saved does not
// turn the box back.
TEST(EditorRecordWriter, ThirdFailedSaveTurnsTheFileBoxRed) {
  for (const bool logOn : {true, false}) {
    SCOPED_TRACE(logOn);
    TestFolder folder;
    const auto file = folder / "zaklenjena.ods";
    AppendOptions quick;
    quick.lockTimeout = std::chrono::milliseconds(20);
    quick.retryWait = std::chrono::milliseconds(10);
    Writer w(logOn, quick);
    w.settings.fieldKind[6] = "<brez>";  // no conversion log lines
    {
      const auto other =
          quorin::test::NativeFiles().Lock(LockFileFor(file), std::chrono::milliseconds(0));
      const AppendResult result = w.writer.AppendRecordToWorkbook(file.string());
      EXPECT_EQ(result.status, AppendStatus::SaveFailed);
    }
    EXPECT_EQ(w.table.PreviewRowCount(), 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(w.view.fileFailed, 1);
    EXPECT_TRUE(w.writer.FileBoxRed());
    const auto log = w.log.Take();
    if (logOn) {
      ASSERT_EQ(log.size(), 1u) << Joined(log);
      EXPECT_TRUE(log[0].starts_with("Napaka: ")) << log[0];
    } else {
      EXPECT_TRUE(log.empty()) << Joined(log);
    }
    EXPECT_EQ(w.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
    EXPECT_TRUE(w.writer.FileBoxRed());
    EXPECT_EQ(w.view.fileFailed, 1);
    EXPECT_EQ(w.table.PreviewRowCount(), 2);
    EXPECT_TRUE(w.log.Take().empty());
  }
}

TEST(EditorRecordWriter, EmptyFileNameIsToldAtOnce) {
  Writer w(true);
  for (const char* name : {"", "  "}) {
    EXPECT_EQ(w.writer.AppendRecordToWorkbook(name).status, AppendStatus::SaveFailed);
  }
  EXPECT_EQ(w.table.PreviewRowCount(), 2);
  EXPECT_EQ(w.view.fileFailed, 1);
  EXPECT_EQ(w.view.fileReason, EditorRecordWriter::kNoOutputFile);
  EXPECT_EQ(w.view.lines,
            (std::vector<std::string>{std::string(EditorRecordWriter::kNoOutputFile)}));
}

// A workbook held by another program, record after record: the reason is
// told in the view and the box's tooltip once, not per record; another
// reason is told when it comes; after a stored record the same reason is
// told again.
TEST(EditorRecordWriter, TheReasonOfAFailureIsToldOncePerChange) {
  TestFolder folder;
  const auto file = folder / "zaklenjena.xlsx";
  AppendOptions quick;
  quick.lockTimeout = std::chrono::milliseconds(20);
  quick.retryWait = std::chrono::milliseconds(1);
  Writer w(false, quick);
  const auto lockedRecords = [&](int count) {
    const auto other =
        quorin::test::NativeFiles().Lock(LockFileFor(file), std::chrono::milliseconds(0));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(w.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::SaveFailed);
    }
  };
  lockedRecords(3);
  ASSERT_EQ(w.view.lines.size(), 1u);
  const std::string locked = w.view.lines[0];
  EXPECT_TRUE(locked.starts_with("Napaka pri shranjevanju v " + file.string() + ": ")) << locked;
  EXPECT_GT(locked.size(), ("Napaka pri shranjevanju v " + file.string() + ": ").size());
  EXPECT_EQ(w.view.fileReason, locked);

  EXPECT_EQ(w.writer.AppendRecordToWorkbook("").status, AppendStatus::SaveFailed);
  EXPECT_EQ(w.view.fileReason, EditorRecordWriter::kNoOutputFile);
  lockedRecords(2);
  EXPECT_EQ(w.view.lines, (std::vector<std::string>{
                              locked, std::string(EditorRecordWriter::kNoOutputFile), locked}));

  EXPECT_EQ(w.writer.AppendRecordToWorkbook(file.string()).status, AppendStatus::Stored);
  EXPECT_EQ(w.view.lines.size(), 3u);  // a stored record tells nothing
  lockedRecords(1);
  EXPECT_EQ(w.view.lines.size(), 4u);
  EXPECT_EQ(w.view.lines.back(), locked);
  EXPECT_EQ(w.table.PreviewRowCount(), 8);
}

}  // namespace
}  // namespace quorin::editor
