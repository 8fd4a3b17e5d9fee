// The full rewrite of an append (a new file beside the workbook, flushed,
// then put in its place) meeting a full disk or a failed rename, through a
// fault-injecting layer under the store's file writes: the workbook stays
// as it was, byte for byte, nothing is left beside it, and a later attempt
// stores the row once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "quorin/file_system.h"
#include "quorin/format_choice.h"
#include "quorin/workbook_store.h"
#include "support/fault_file_system.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

// The machine's files, with the rewrite's replace failing the next
// `failures` times: at the flush of the new file (a full disk) or at its
// rename.
class FailingRewrite final : public test::ForwardingFileSystem {
 public:
  enum class Step { Flush, Rename };
  FailingRewrite(Step step, int failures)
      : ForwardingFileSystem(test::NativeFiles()), step_(step), failures_(failures) {}

  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    if (failures_ > 0) {
      --failures_;
      throw FileError(step_ == Step::Flush
                          ? "zapis na disk ni uspel: No space left on device"
                          : "ne morem zamenjati " + destination.string() + ": Permission denied");
    }
    ForwardingFileSystem::Replace(replacement, destination);
  }

 private:
  Step step_;
  int failures_;
};

class OneRow final : public AppendEvents {
 public:
  explicit OneRow(std::string text) : text_(std::move(text)) {}
  std::vector<WorkbookCell> Cells() override {
    WorkbookCell cell;
    cell.column = 1;
    cell.type = CellType::Text;
    cell.text = text_;
    return {cell};
  }

 private:
  std::string text_;
};

std::set<std::string> NamesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

HeaderRow Header() {
  FieldArray kinds;
  FieldArray names;
  kinds[1] = "P01Tekst";
  names[1] = "koda";
  return MakeHeaderRow(kinds, names);
}

TEST(RewriteFaultsTest, FullDiskOrFailedRenameLeaveTheFileWholeAndNothingBesideIt) {
  const struct {
    const char* name;
    FailingRewrite::Step step;
  } steps[] = {{"full disk at the flush", FailingRewrite::Step::Flush},
               {"failed rename", FailingRewrite::Step::Rename}};
  for (const std::string extension : {".xlsx", ".ods", ".txt"}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(extension + ": " + step.name);
      test::TestFolder folder;
      const auto file = folder / ("tehtanja" + extension);
      const auto format = MakeWorkbookFormat(FormatFromExtension(file.string()));
      AppendOptions options;
      options.retryWait = std::chrono::milliseconds(1);
      options.inPlace = false;  // every append is the full rewrite
      {
        OneRow first("prva-tehtnica");
        ASSERT_EQ(AppendRow(test::NativeFiles(), file, *format, Header(), first, options).status,
                  AppendStatus::Stored);
      }
      const std::string before = test::ReadWholeFile(file);
      const auto namesBefore = NamesIn(folder.Path());

      // Every attempt fails: the record is reported as not stored.
      FailingRewrite failing(step.step, options.attempts);
      OneRow second("druga-tehtnica");
      const AppendResult failed = AppendRow(failing, file, *format, Header(), second, options);
      EXPECT_EQ(failed.status, AppendStatus::SaveFailed);
      EXPECT_FALSE(failed.message.empty());
      EXPECT_EQ(test::ReadWholeFile(file), before);
      EXPECT_EQ(NamesIn(folder.Path()), namesBefore);

      // One failure: the next attempt stores the row, once.
      FailingRewrite once(step.step, 1);
      OneRow third("tretja-tehtnica");
      EXPECT_EQ(AppendRow(once, file, *format, Header(), third, options).status,
                AppendStatus::Stored);
      EXPECT_EQ(NamesIn(folder.Path()), namesBefore);
      const std::string after = test::ReadWholeFile(file);
      EXPECT_NE(after, before);
      // Read back independently: the failed row is not there, the later one
      // is, once.
      const auto cells = test::Dump(extension == ".txt" ? "csv" : extension.substr(1), file);
      const auto count = [&](const std::string& text) {
        return std::count_if(cells.begin(), cells.end(), [&](const std::string& line) {
          return line.find(text) != std::string::npos;
        });
      };
      EXPECT_EQ(count("prva-tehtnica"), 1) << test::Joined(cells);
      EXPECT_EQ(count("druga-tehtnica"), 0) << test::Joined(cells);
      EXPECT_EQ(count("tretja-tehtnica"), 1) << test::Joined(cells);
    }
  }
}

}  // namespace
}  // namespace quorin
