// A journal knows its file by the file's identity (device and file number,
// on Windows the volume serial and file index), not by its name: the same
// bytes under the same name in a new file (a program that saves beside and
// renames over) are another file, and its journal is set aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorin/delimited_text_format.h"
#include "quorin/workbook_store.h"
#include "support/test_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

class Row final : public AppendEvents {
 public:
  explicit Row(std::string tag) : tag_(std::move(tag)) {}
  std::vector<WorkbookCell> Cells() override { return {WorkbookCell{1, CellType::Text, 0, tag_}}; }

 private:
  std::string tag_;
};

// The machine's files, except that the program "dies" at its first write
// into `file` (the journal beside it is whole by then): that write and
// every later change of the file fail, so the journal stays.
class DiesAtTheFirstWrite final : public FileSystem {
 public:
  explicit DiesAtTheFirstWrite(std::filesystem::path file)
      : inner_(MakeNativeFileSystem()), file_(std::move(file)) {}
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return inner_->OpenForReading(file);
  }
  bool Exists(const std::filesystem::path& file) override { return inner_->Exists(file); }
  bool MayWrite(const std::filesystem::path& file) override { return inner_->MayWrite(file); }
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    auto opened = inner_->OpenExisting(file);
    if (file != file_) {
      return opened;
    }
    return std::make_unique<Dying>(std::move(opened));
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    return inner_->Create(file);
  }
  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    return inner_->OpenWritable(file, mode);
  }
  void Remove(const std::filesystem::path& file) override { inner_->Remove(file); }
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    inner_->Replace(replacement, destination);
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    inner_->Rename(from, to);
  }
  void CreateFolder(const std::filesystem::path& folder) override { inner_->CreateFolder(folder); }
  void SyncFolder(const std::filesystem::path& folder) override { inner_->SyncFolder(folder); }
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& like) override {
    return inner_->Lock(lockFile, timeout, like);
  }

 private:
  class Dying final : public PatchFile {
   public:
    explicit Dying(std::unique_ptr<PatchFile> inner) : inner_(std::move(inner)) {}
    std::uint64_t Size() override { return inner_->Size(); }
    std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
      return inner_->ReadAt(offset, data, size);
    }
    FileIdentity Identity() override { return inner_->Identity(); }
    void WriteAt(std::uint64_t, std::string_view) override { throw FileError("ubit"); }
    void Truncate(std::uint64_t) override { throw FileError("ubit"); }
    void Sync() override { throw FileError("ubit"); }

   private:
    std::unique_ptr<PatchFile> inner_;
  };

  std::unique_ptr<FileSystem> inner_;
  std::filesystem::path file_;
};

AppendStatus Append(const std::filesystem::path& file, const std::string& tag,
                    FileSystem& files = test::NativeFiles()) {
  Row row(tag);
  AppendOptions options;
  options.attempts = 1;
  options.owner = {"q", 7};
  return AppendRow(files, file, *MakeDelimitedTextFormat(), HeaderRow{}, row, options).status;
}

TEST(JournalIdentityTest, OpenFilesTellTheirIdentity) {
  TestFolder folder;
  const auto files = MakeNativeFileSystem();
  WriteWholeFile(folder / "a.csv", "a\r\n");
  WriteWholeFile(folder / "b.csv", "a\r\n");
  const FileIdentity a = files->OpenExisting(folder / "a.csv")->Identity();
  EXPECT_TRUE(a.Known());
  EXPECT_EQ(files->OpenExisting(folder / "a.csv")->Identity(), a);
  EXPECT_NE(files->OpenExisting(folder / "b.csv")->Identity(), a);
  std::filesystem::rename(folder / "a.csv", folder / "c.csv");
  EXPECT_EQ(files->OpenExisting(folder / "c.csv")->Identity(), a);
}

// Killed right before the file changes; then the file is left alone, or
// written again under its name with the very same bytes (a new file renamed
// over it), or given the same bytes in place.
TEST(JournalIdentityTest, AJournalRollsBackOnlyOntoItsOwnFile) {
  const struct {
    const char* name;
    std::function<void(const TestFolder&, const std::filesystem::path&)> change;
    JournalRecovery outcome;
  } cases[] = {
      {"left alone", [](const TestFolder&, const std::filesystem::path&) {},
       JournalRecovery::RolledBack},
      {"the same bytes in a new file renamed over it",
       [](const TestFolder& folder, const std::filesystem::path& file) {
         WriteWholeFile(folder / "new.csv", ReadWholeFile(file));
         std::filesystem::rename(folder / "new.csv", file);
       },
       JournalRecovery::SetAside},
      {"the same bytes written in place",
       [](const TestFolder&, const std::filesystem::path& file) {
         WriteWholeFile(file, ReadWholeFile(file));
       },
       JournalRecovery::RolledBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto file = folder / "t.csv";
    WriteWholeFile(file, "\xEF\xBB\xBF\"a\"\r\n");
    ASSERT_EQ(Append(file, "b"), AppendStatus::Stored);
    const std::string before = ReadWholeFile(file);
    DiesAtTheFirstWrite dying(file);
    ASSERT_NE(Append(file, "c", dying), AppendStatus::Stored);
    ASSERT_TRUE(std::filesystem::exists(JournalPathOf(file)));
    ASSERT_EQ(ReadWholeFile(file), before);
    c.change(folder, file);

    const auto files = MakeNativeFileSystem();
    const JournalSettlement settled = RecoverFromJournal(*files, file);
    EXPECT_EQ(settled.outcome, c.outcome);
    ASSERT_TRUE(settled.owner);
    EXPECT_EQ(*settled.owner, (JournalOwner{"q", 7}));
    EXPECT_EQ(ReadWholeFile(file), before);
    EXPECT_FALSE(JournalUnsettled(*files, file));
    EXPECT_EQ(files->Exists(JournalPathOf(file).string() + ".odlozen-1"),
              c.outcome == JournalRecovery::SetAside);
  }
}

}  // namespace
}  // namespace quorin
