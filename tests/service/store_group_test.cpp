// The workbook store taking a group of queued records at once: every
// waiting row in one in-place append (one journal, one flush of the file)
// where the format has one, read back by an independent reader in order;
// the group's journal staying until the queue's delivery and telling after
// a kill what stands.
#include <gtest/gtest.h>

#include <filesystem>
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
#include "support/test_support.h"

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
  void Note(std::string_view note) override { last = std::string(note); }
  std::string last;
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
    const GroupOutcome outcome = store.StoreQueuedGroup(Group(records, next), notes);
    const int flushes = files.flushes;
    ASSERT_GE(outcome.stored, 1u);
    if (c.inPlace && next > 1) {
      EXPECT_EQ(outcome.stored, records.size()) << c.extension;
      // The journal, its folder entry and the file, once for the group.
      EXPECT_EQ(flushes, 3) << c.extension;
      EXPECT_EQ(notes.last.substr(0, 2), "K ");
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
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == file.filename().string() || name.starts_with("."))
        << "left beside the workbook: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StoreGroup,
                         ::testing::Values(FormatCase{".xlsx", "xlsx", true},
                                           FormatCase{".ods", "ods", true},
                                           FormatCase{".csv", "csv", true},
                                           FormatCase{".xls", "xls", false}),
                         [](const auto& param) { return std::string(param.param.reader); });

}  // namespace
}  // namespace quorin
