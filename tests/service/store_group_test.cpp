// The workbook store taking a group of queued records at once: every
// waiting row in one in-place append (one journal, one flush of the file)
// where the format has one, else in one full rewrite (a new file renamed
// over the old one), read back by an independent reader in order; the
// group's journal, or the note before its rename, telling after a kill
// what stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/workbook_store.h"
#include "support/captured_log.h"
#include "support/fault_file_system.h"
#include "support/numbered_record.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::CapturedLog;
using test::NativeFiles;
using test::TestFolder;

const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};
constexpr const char* kQueue = "0123456789abcdef0123456789abcdef";

OutputRecord Weighing(int n) {
  return test::NumberedRecord(n);
}

class NoNotes final : public CommitNotes {
 public:
  void Note(std::string_view note) override {
    last = std::string(note);
    kept = last;
  }
  std::string last;
  std::optional<std::string> kept;
};

// Counts the flushes of the workbook and of its folder.
class CountingFiles final : public FileSystem {
 public:
  explicit CountingFiles(FileSystem& inner) : inner_(inner) {}
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return inner_.OpenForReading(file);
  }
  bool Exists(const std::filesystem::path& file) override { return inner_.Exists(file); }
  bool MayWrite(const std::filesystem::path& file) override { return inner_.MayWrite(file); }
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return std::make_unique<Counted>(*this, inner_.OpenExisting(file));
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    return std::make_unique<Counted>(*this, inner_.Create(file));
  }
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    return inner_.OpenWritable(file, mode);
  }
  void Remove(const std::filesystem::path& file) override { inner_.Remove(file); }
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    inner_.Replace(replacement, destination);
    if (failFolderFlushes > 0) {
      --failFolderFlushes;
      throw FileError("mape ni mogoče shraniti na disk");
    }
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    inner_.Rename(from, to);
  }
  void CreateFolder(const std::filesystem::path& folder) override { inner_.CreateFolder(folder); }
  void SyncFolder(const std::filesystem::path& folder) override {
    ++flushes;
    inner_.SyncFolder(folder);
  }
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override {
    return inner_.Lock(lockFile, timeout, like);
  }
  int flushes = 0;
  // Replaces that rename and then fail on the folder's flush.
  int failFolderFlushes = 0;

 private:
  class Counted final : public PatchFile {
   public:
    Counted(CountingFiles& files, std::unique_ptr<PatchFile> inner)
        : files_(files), inner_(std::move(inner)) {}
    std::uint64_t Size() override { return inner_->Size(); }
    std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
      return inner_->ReadAt(offset, data, size);
    }
    FileIdentity Identity() override { return inner_->Identity(); }
    void WriteAt(std::uint64_t offset, std::string_view bytes) override {
      inner_->WriteAt(offset, bytes);
    }
    void Truncate(std::uint64_t size) override { inner_->Truncate(size); }
    void Sync() override {
      ++files_.flushes;
      inner_->Sync();
    }

   private:
    CountingFiles& files_;
    std::unique_ptr<PatchFile> inner_;
  };
  FileSystem& inner_;
};

struct FormatCase {
  const char* extension;
  const char* reader;
  bool inPlace;  // the format appends a group in place
};

class StoreGroup : public ::testing::TestWithParam<FormatCase> {};

std::vector<QueuedItem> Group(const std::vector<OutputRecord>& records, int firstNumber) {
  std::vector<QueuedItem> items;
  for (std::size_t i = 0; i < records.size(); ++i) {
    items.push_back({&records[i], {kQueue, static_cast<std::uint64_t>(firstNumber) + i}});
  }
  return items;
}

std::string ColumnA(const char* reader, const std::filesystem::path& file) {
  const auto read = test::RunCommand(
      "/usr/bin/python3 " +
      test::ShellQuote(std::string(QUORIN_SOURCE_DIR) + "/tests/support/column_a.py") + " " +
      reader + " " + test::ShellQuote(file.string()));
  EXPECT_EQ(read.status, 0) << read.output;
  const auto tab = read.output.find('\t');
  const auto second = read.output.find('\t', tab + 1);
  std::string values = read.output.substr(second + 1);
  while (!values.empty() && (values.back() == '\n' || values.back() == '\r')) {
    values.pop_back();
  }
  return read.output.substr(tab + 1, second - tab - 1) + " " + values;
}

// Every group goes whole in one append: the first one creates the file
// with all of its rows, the later ones go in place where the format can
// (the journal stays until the delivery, then goes), else in one full
// rewrite whose flushes do not grow with the group; the reader finds every
// row once, in order.
TEST_P(StoreGroup, EveryRowOfAGroupGoesInOneAppendInOrder) {
  const FormatCase& c = GetParam();
  TestFolder folder;
  const auto file = folder / (std::string("tehtanja") + c.extension);
  Settings settings;
  settings.target = "datoteka";
  settings.workbookPath = file.string();
  settings.fieldKind[1] = "P01Stevilo";
  settings.fieldName[1] = "n";
  const FixedClock clock(kAt);
  CapturedLog log;
  CountingFiles files(NativeFiles());
  WorkbookStore store(files, settings, log, clock);
  NoNotes notes;
  int next = 1;
  std::string expected;
  std::vector<int> rewriteFlushes;
  bool firstInPlace = true;
  for (const int size : {4, 5, 1, 3, 40}) {
    SCOPED_TRACE("group of " + std::to_string(size) + " from " + std::to_string(next));
    std::vector<OutputRecord> records;
    for (int k = 0; k < size; ++k) {
      records.push_back(Weighing(next + k));
    }
    files.flushes = 0;
    notes.kept.reset();
    const GroupOutcome outcome = store.StoreQueuedGroup(Group(records, next), notes);
    const int flushes = files.flushes;
    EXPECT_EQ(outcome.stored, records.size());
    if (c.inPlace && next > 1) {
      EXPECT_EQ(outcome.stored, records.size()) << c.extension;
      // The journal and the file, once for the group; the journal's
      // folder entry once, when it is made by the first.
      EXPECT_EQ(flushes, firstInPlace ? 3 : 2) << c.extension << " from " << next;
      firstInPlace = false;
      // The journal tells alone: no note, and the queue's delivery may
      // wait for its next flush.
      EXPECT_FALSE(notes.kept) << *notes.kept;
      EXPECT_TRUE(outcome.markMayWait);
    } else if (size > 1) {
      // One rename for them all, its note naming the group's last entry.
      EXPECT_EQ(notes.last.substr(0, 2 + std::to_string(next + size - 1).size() + 1),
                "G " + std::to_string(next + size - 1) + " ");
      EXPECT_FALSE(outcome.markMayWait);  // a new file renamed into place: its note tells
      if (next > 1) {
        rewriteFlushes.push_back(flushes);
      }
    } else {
      EXPECT_EQ(notes.last.substr(0, 2), "R ");
      EXPECT_FALSE(outcome.markMayWait);
    }
    store.Delivered();
    for (std::size_t k = 0; k < outcome.stored; ++k) {
      expected += (expected.empty() ? "" : ",") + std::to_string(next + static_cast<int>(k));
    }
    next += static_cast<int>(outcome.stored);
  }
  if (!rewriteFlushes.empty()) {
    EXPECT_EQ(*std::min_element(rewriteFlushes.begin(), rewriteFlushes.end()),
              *std::max_element(rewriteFlushes.begin(), rewriteFlushes.end()))
        << "a full rewrite per row";
  }
  EXPECT_EQ(ColumnA(c.reader, file), "ok " + expected);
  if (std::string(c.reader) == "csv") {
    // The reader passes over empty lines; the file must have none.
    EXPECT_EQ(test::ReadWholeFile(file).find("\r\n\r\n"), std::string::npos);
  }
  if (std::string(c.reader) == "xls") {
    // The desktop suite's reader too: the header, then every row once.
    const std::vector<std::string> lines = test::LibreOfficeCsv(folder, file);
    std::string read;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      read += (read.empty() ? "" : ",") + lines[i];
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "\"n\"");
    EXPECT_EQ(read, expected);
    std::filesystem::remove_all(folder / "lo-out");
    std::filesystem::remove_all(folder / "lo-profile");
  }
  // Beside the workbook only its lock and, settled, its journal.
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == file.filename().string() || name.starts_with(".") ||
                (c.inPlace && entry.path() == JournalPathOf(file)))
        << "left beside the workbook: " << name;
  }
  EXPECT_FALSE(JournalUnsettled(NativeFiles(), file));
}

INSTANTIATE_TEST_SUITE_P(Formats, StoreGroup,
                         ::testing::Values(FormatCase{".xlsx", "xlsx", true},
                                           FormatCase{".ods", "ods", true},
                                           FormatCase{".csv", "csv", true},
                                           FormatCase{".xls", "xls", false}),
                         [](const auto& param) { return std::string(param.param.reader); });

// A full rewrite whose rename went through while the folder's flush
// failed: the group stands, and the next attempt must not write it again.
TEST(StoreGroupRename, AFailedFolderFlushAfterTheRenameLeavesTheGroupOnce) {
  for (const char* extension : {".xls", ".xlsx"}) {
    SCOPED_TRACE(extension);
    TestFolder folder;
    const auto file = folder / (std::string("tehtanja") + extension);
    Settings settings;
    settings.target = "datoteka";
    settings.workbookPath = file.string();
    settings.fieldKind[1] = "P01Stevilo";
    settings.fieldName[1] = "n";
    const FixedClock clock(kAt);
    CapturedLog log;
    CountingFiles files(NativeFiles());
    AppendOptions options;
    options.retryWait = std::chrono::milliseconds(0);
    WorkbookStore store(files, settings, log, clock, options);
    std::vector<OutputRecord> records;
    for (int n = 1; n <= 4; ++n) {
      records.push_back(Weighing(n));
    }
    NoNotes notes;
    files.failFolderFlushes = 1;
    EXPECT_EQ(store.StoreQueuedGroup(Group(records, 1), notes).stored, records.size());
    store.Delivered();
    EXPECT_EQ(ColumnA(std::string(extension) == ".xls" ? "xls" : "xlsx", file), "ok 1,2,3,4");
  }
}

Settings GroupSettings(const std::filesystem::path& file) {
  Settings settings;
  settings.target = "datoteka";
  settings.workbookPath = file.string();
  settings.fieldKind[1] = "P01Stevilo";
  settings.fieldName[1] = "n";
  return settings;
}

std::vector<int> Values(const char* reader, const std::filesystem::path& file) {
  const std::string read = ColumnA(reader, file);
  EXPECT_TRUE(read.starts_with("ok ")) << read;
  std::vector<int> values;
  std::istringstream list(read.substr(3));
  for (std::string value; std::getline(list, value, ',');) {
    values.push_back(std::stoi(value));
  }
  return values;
}

// How the workbook begins before the group comes.
enum class Start {
  Ours,     // row 1 stored by the store alone
  Foreign,  // a file made by another program (openpyxl) with row 1
  Missing,  // no file: the group creates it (rows 1..6)
};

struct KillCase {
  const char* name;
  const char* extension;
  const char* reader;
  Start start;
};

class GroupKill : public ::testing::TestWithParam<KillCase> {};

// The workbook as the case begins it, with row 1 unless it is missing.
void Begin(const KillCase& c, const Settings& settings, const Clock& clock) {
  const std::filesystem::path file = settings.workbookPath;
  if (c.start == Start::Foreign) {
    TestFolder scratch;
    test::Python(scratch,
                 "import sys, openpyxl\n"
                 "wb = openpyxl.Workbook()\n"
                 "wb.active.title = 'vaga'\n"
                 "wb.active.append(['n'])\n"
                 "wb.active.append([1])\n"
                 "wb.save(sys.argv[1])\n",
                 file);
    return;
  }
  if (c.start == Start::Ours) {
    CapturedLog log;
    WorkbookStore store(NativeFiles(), settings, log, clock);
    NoNotes notes;
    const OutputRecord first = Weighing(1);
    ASSERT_EQ(store.StoreQueuedGroup(Group({first}, 1), notes).stored, 1u);
    store.Delivered();
  }
}

// A kill at the start of every change of a group's append (rows 2..6
// after row 1, or 1..6 into a file the group creates): in place, or the
// full rewrite of a format without one, of a file made elsewhere and of a
// new file; and one after it returned but before the queue's delivery;
// then, as the restart does, the head is asked about and the group stored
// again when it is not: rows 1..6 once each. With another program
// appending row 99 before the restart, no answer may bring a second copy
// of the group; the journal of an in-place append tells also then (it
// carries the group's settlement on to the other program's journal),
// only a full rewrite's may not be told (the operator gets that).
TEST_P(GroupKill, AKillAtEveryStepLeavesTheGroupOnceWhenItIsAskedAbout) {
  const KillCase& c = GetParam();
  const FixedClock clock(kAt);
  const int firstOfGroup = c.start == Start::Missing ? 1 : 2;
  std::vector<OutputRecord> group;
  for (int n = firstOfGroup; n <= 6; ++n) {
    group.push_back(Weighing(n));
  }
  const OutputRecord foreign = Weighing(99);
  const auto head = static_cast<std::uint64_t>(firstOfGroup);
  // A group appended in place to a file of ours (not by a full rewrite).
  const bool inPlaceGroup = c.start == Start::Ours && std::string(c.extension) != ".xls";
  // The changes of the group's append, counted once.
  std::vector<std::uint64_t> starts;
  {
    TestFolder folder;
    const Settings settings = GroupSettings(folder / (std::string("tehtanja") + c.extension));
    Begin(c, settings, clock);
    CapturedLog log;
    NoNotes notes;
    test::FaultFileSystem counting;
    WorkbookStore counted(counting, settings, log, clock);
    ASSERT_EQ(counted.StoreQueuedGroup(Group(group, firstOfGroup), notes).stored, group.size());
    starts = counting.Starts();
  }
  ASSERT_GE(starts.size(), 3u);
  starts.push_back(0);  // 0: no kill in the append, before the delivery
  for (const bool otherProgram : {false, true}) {
    for (const std::uint64_t limit : starts) {
      SCOPED_TRACE("kill at step " + std::to_string(limit) +
                   (otherProgram ? ", another program appends before the restart" : ""));
      TestFolder folder;
      const auto file = folder / (std::string("tehtanja") + c.extension);
      const Settings settings = GroupSettings(file);
      CapturedLog log;
      Begin(c, settings, clock);
      NoNotes left;
      {
        test::FaultFileSystem dying;
        if (limit > 0) {
          dying.SetStepLimit(limit);
        }
        AppendOptions once;
        once.attempts = 1;
        WorkbookStore killed(dying, settings, log, clock, once);
        (void)killed.StoreQueuedGroup(Group(group, firstOfGroup), left);
        // Killed: no delivery; the store's lock goes with the process.
      }
      if (otherProgram) {
        WorkbookStore editor(NativeFiles(), settings, log, clock);
        ASSERT_TRUE(editor.AppendRecordToWorkbook(settings.workbookPath, foreign));
      }
      WorkbookStore restarted(NativeFiles(), settings, log, clock);
      const GroupDelivery found =
          restarted.FindGroupDelivery(group.front(), {kQueue, head}, left.kept);
      if (found.delivery == Delivery::Stored || found.delivery == Delivery::Unknown) {
        EXPECT_EQ(found.through, 6u);
      }
      if (found.delivery == Delivery::NotStored) {
        NoNotes again;
        EXPECT_EQ(restarted.StoreQueuedGroup(Group(group, firstOfGroup), again).stored,
                  group.size());
        restarted.Delivered();
      }
      const std::vector<int> values = Values(c.reader, file);
      for (int n = 1; n <= 6; ++n) {
        const auto copies = std::count(values.begin(), values.end(), n);
        if (found.delivery == Delivery::Unknown && n >= firstOfGroup) {
          EXPECT_LE(copies, 1) << n;
        } else {
          EXPECT_EQ(copies, 1) << n << " (" << static_cast<int>(found.delivery) << ")";
        }
      }
      if (found.delivery != Delivery::Unknown) {
        // In order, whatever the step.
        std::vector<int> ours = values;
        ours.erase(std::remove(ours.begin(), ours.end(), 99), ours.end());
        EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end()));
      }
      // Without another program the journal or the note always tells; the
      // journal of an in-place group also with one.
      if (!otherProgram || inPlaceGroup) {
        EXPECT_NE(found.delivery, Delivery::Unknown);
      }
      EXPECT_EQ(std::count(values.begin(), values.end(), 99), otherProgram ? 1 : 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GroupKill,
                         ::testing::Values(KillCase{"xlsx", ".xlsx", "xlsx", Start::Ours},
                                           KillCase{"ods", ".ods", "ods", Start::Ours},
                                           KillCase{"csv", ".csv", "csv", Start::Ours},
                                           // No in-place append: the group in one full rewrite.
                                           KillCase{"xls", ".xls", "xls", Start::Ours},
                                           // The first append to a file made elsewhere rewrites it.
                                           KillCase{"xlsx_foreign", ".xlsx", "xlsx",
                                                    Start::Foreign},
                                           // The group creates the file.
                                           KillCase{"xlsx_new", ".xlsx", "xlsx", Start::Missing},
                                           KillCase{"ods_new", ".ods", "ods", Start::Missing},
                                           KillCase{"csv_new", ".csv", "csv", Start::Missing},
                                           KillCase{"xls_new", ".xls", "xls", Start::Missing}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorin
