// The workbook store taking a group of queued records at once: every
// waiting row in one in-place append (one journal, one flush of the file)
// where the format has one, read back by an independent reader in order;
// the group's journal staying until the queue's delivery and telling after
// a kill what stands.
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
#include "support/test_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::CapturedLog;
using test::NativeFiles;
using test::TestFolder;

const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};
constexpr const char* kQueue = "0123456789abcdef0123456789abcdef";

OutputRecord Weighing(int n) {
  OutputRecord record;
  record.field[1] = {"P01Stevilo", "n", "", std::to_string(n), {}, ""};
  record.columnList = "n";
  record.valueList = std::to_string(n);
  return record;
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

// Groups after the first record: each goes in one append; its journal
// stays until the delivery, then goes; the reader finds every row once,
// in order.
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
  for (const int size : {1, 5, 3, 40}) {
    std::vector<OutputRecord> records;
    for (int k = 0; k < size; ++k) {
      records.push_back(Weighing(next + k));
    }
    files.flushes = 0;
    notes.kept.reset();
    const GroupOutcome outcome = store.StoreQueuedGroup(Group(records, next), notes);
    const int flushes = files.flushes;
    ASSERT_GE(outcome.stored, 1u);
    if (c.inPlace && next > 1) {
      EXPECT_EQ(outcome.stored, records.size()) << c.extension;
      // The journal and the file, once for the group; the journal's
      // folder entry once, when it is made by the first.
      EXPECT_EQ(flushes, next == 2 ? 3 : 2) << c.extension << " from " << next;
      // The journal tells alone: no note, and the queue's delivery may
      // wait for its next flush.
      EXPECT_FALSE(notes.kept) << *notes.kept;
      EXPECT_TRUE(outcome.markMayWait);
    } else {
      EXPECT_FALSE(outcome.markMayWait);  // a new file renamed into place: its note tells
    }
    store.Delivered();
    for (std::size_t k = 0; k < outcome.stored; ++k) {
      expected += (expected.empty() ? "" : ",") + std::to_string(next + static_cast<int>(k));
    }
    next += static_cast<int>(outcome.stored);
  }
  EXPECT_EQ(ColumnA(c.reader, file), "ok " + expected);
  if (std::string(c.reader) == "csv") {
    // The reader passes over empty lines; the file must have none.
    EXPECT_EQ(test::ReadWholeFile(file).find("\r\n\r\n"), std::string::npos);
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

class GroupKill : public ::testing::TestWithParam<FormatCase> {};

// A kill at the start of every change of a group's in-place append (rows
// 2..6 after row 1), and one after it returned but before the queue's
// delivery; then, as the restart does, the head is asked about (without a
// note: the journal tells alone) and the group stored again when it is
// not: rows 1..6 once each, also with another program appending row 99
// before the restart.
TEST_P(GroupKill, AKillAtEveryStepLeavesTheGroupOnceWhenItIsAskedAbout) {
  const FormatCase& c = GetParam();
  const FixedClock clock(kAt);
  std::vector<OutputRecord> group;
  for (int n = 2; n <= 6; ++n) {
    group.push_back(Weighing(n));
  }
  const OutputRecord first = Weighing(1);
  const OutputRecord foreign = Weighing(99);
  // The changes of the group's append, counted once.
  std::vector<std::uint64_t> starts;
  {
    TestFolder folder;
    const Settings settings = GroupSettings(folder / (std::string("tehtanja") + c.extension));
    CapturedLog log;
    WorkbookStore store(NativeFiles(), settings, log, clock);
    NoNotes notes;
    ASSERT_EQ(store.StoreQueuedGroup(Group({first}, 1), notes).stored, 1u);
    store.Delivered();
    test::FaultFileSystem counting;
    WorkbookStore counted(counting, settings, log, clock);
    ASSERT_EQ(counted.StoreQueuedGroup(Group(group, 2), notes).stored, group.size());
    starts = counting.Starts();
  }
  ASSERT_GE(starts.size(), 5u);
  starts.push_back(0);  // 0: no kill in the append, before the delivery
  for (const bool otherProgram : {false, true}) {
    for (const std::uint64_t limit : starts) {
      SCOPED_TRACE("kill at step " + std::to_string(limit) +
                   (otherProgram ? ", another program appends before the restart" : ""));
      TestFolder folder;
      const auto file = folder / (std::string("tehtanja") + c.extension);
      const Settings settings = GroupSettings(file);
      CapturedLog log;
      {
        WorkbookStore store(NativeFiles(), settings, log, clock);
        NoNotes notes;
        ASSERT_EQ(store.StoreQueuedGroup(Group({first}, 1), notes).stored, 1u);
        store.Delivered();
      }
      NoNotes left;
      {
        test::FaultFileSystem dying;
        if (limit > 0) {
          dying.SetStepLimit(limit);
        }
        AppendOptions once;
        once.attempts = 1;
        WorkbookStore killed(dying, settings, log, clock, once);
        (void)killed.StoreQueuedGroup(Group(group, 2), left);
        // Killed: no delivery; the store's lock goes with the process.
      }
      if (otherProgram) {
        WorkbookStore editor(NativeFiles(), settings, log, clock);
        ASSERT_TRUE(editor.AppendRecordToWorkbook(settings.workbookPath, foreign));
      }
      WorkbookStore restarted(NativeFiles(), settings, log, clock);
      const GroupDelivery found =
          restarted.FindGroupDelivery(group.front(), {kQueue, 2}, left.kept);
      if (found.delivery == Delivery::Stored) {
        EXPECT_EQ(found.through, 6u);
      }
      if (found.delivery == Delivery::NotStored) {
        NoNotes again;
        EXPECT_EQ(restarted.StoreQueuedGroup(Group(group, 2), again).stored, group.size());
        restarted.Delivered();
      }
      const std::vector<int> values = Values(c.reader, file);
      for (int n = 1; n <= 6; ++n) {
        const auto copies = std::count(values.begin(), values.end(), n);
        if (found.delivery == Delivery::Unknown && n > 1) {
          EXPECT_LE(copies, 1) << n;
        } else {
          EXPECT_EQ(copies, 1) << n << " (" << static_cast<int>(found.delivery) << ")";
        }
      }
      // The journal always tells: also when another program settled it and
      // wrote its own over it, which carries the group's settlement on.
      EXPECT_NE(found.delivery, Delivery::Unknown);
      EXPECT_EQ(std::count(values.begin(), values.end(), 99), otherProgram ? 1 : 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GroupKill,
                         ::testing::Values(FormatCase{".xlsx", "xlsx", true},
                                           FormatCase{".ods", "ods", true},
                                           FormatCase{".csv", "csv", true}),
                         [](const auto& param) { return std::string(param.param.reader); });

}  // namespace
}  // namespace quorin
