// The workbook store's answer after a crash between its append and the
// queue's update: from the note it left right before the change stood.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quorin/clock.h"
#include "quorin/output_record.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"
#include "quorin/workbook_store.h"
#include "support/fault_file_system.h"
#include "support/test_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::FaultFileSystem;
using test::TestFolder;

class KeptNote final : public CommitNotes {
 public:
  void Note(std::string_view note) override { note_ = std::string(note); }
  std::optional<std::string> note_;
};

class NullLog final : public LogSink {
 public:
  void WriteLog(std::string_view) override {}
};

OutputRecord Record(const Settings& settings, const Clock& clock, const std::string& code) {
  OutputRecord record;
  ConfigureRecord(record, settings);
  PrepareRecord(record, clock, SwitchedLog());
  StoreSlotValue(record, 1, code, SwitchedLog());
  return record;
}

// For every format (a full rewrite for .xlsx, in place for text): the note
// of an append that went through says stored; the note of an attempt whose
// change did not stand says not stored; a file changed since by another
// program cannot be told.
TEST(WorkbookDeliveryTest, TheNoteTellsWhetherTheAppendStood) {
  for (const char* extension : {".xlsx", ".csv", ".ods"}) {
    SCOPED_TRACE(extension);
    TestFolder folder;
    Settings settings;
    settings.workbookPath = (folder / (std::string("t") + extension)).string();
    settings.fieldKind[1] = "P01Tekst";
    settings.fieldName[1] = "oznaka";
    const FixedClock clock({2024, 3, 5, 14, 7, 9});
    NullLog log;
    WorkbookStore store(test::NativeFiles(), settings, log, clock);
    const QueuedEntry entry{"ab", 1};

    KeptNote created;
    ASSERT_EQ(store.StoreQueued(Record(settings, clock, "A1"), entry, created),
              StoreOutcome::Stored);
    ASSERT_TRUE(created.note_);
    EXPECT_EQ(store.FindDelivery(Record(settings, clock, "A1"), entry, created.note_),
              Delivery::Stored);

    KeptNote appended;
    ASSERT_EQ(store.StoreQueued(Record(settings, clock, "A2"), entry, appended),
              StoreOutcome::Stored);
    ASSERT_TRUE(appended.note_);
    EXPECT_EQ(store.FindDelivery(Record(settings, clock, "A2"), entry, appended.note_),
              Delivery::Stored)
        << *appended.note_;
    // The note of the first append no longer matches: the file moved on.
    EXPECT_EQ(store.FindDelivery(Record(settings, clock, "A1"), entry, created.note_),
              Delivery::Unknown);
    EXPECT_EQ(store.FindDelivery(Record(settings, clock, "A3"), entry, std::nullopt),
              Delivery::NotStored);
  }
}

// An in-place append cut short at each of its steps (as a kill would),
// then asked about twice: the first look settles the journal, the second
// stands for a service killed again before the queue took the first answer.
// Both tell the same, never "cannot tell", and match the file.
TEST(WorkbookDeliveryTest, TheAnswerAboutACutAppendIsTheSameWhenAskedAgain) {
  for (const char* extension : {".xlsx", ".csv", ".ods"}) {
    SCOPED_TRACE(extension);
    TestFolder folder;
    Settings settings;
    settings.workbookPath = (folder / (std::string("t") + extension)).string();
    settings.fieldKind[1] = "P01Tekst";
    settings.fieldName[1] = "oznaka";
    const std::filesystem::path file = settings.workbookPath;
    const std::filesystem::path base = folder / "base";
    const FixedClock clock({2024, 3, 5, 14, 7, 9});
    NullLog log;
    const QueuedEntry entry{"ab", 2};
    {
      WorkbookStore store(test::NativeFiles(), settings, log, clock);
      KeptNote created;
      ASSERT_EQ(store.StoreQueued(Record(settings, clock, "A1"), entry, created),
                StoreOutcome::Stored);
    }
    // Written well before the cut append, so that a change of the time of
    // change shows even on a coarse file-system clock.
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    std::filesystem::copy_file(file, base);
    const std::uintmax_t oldSize = std::filesystem::file_size(base);

    FaultFileSystem counting;
    {
      AppendOptions options;
      WorkbookStore store(counting, settings, log, clock, options);
      KeptNote note;
      ASSERT_EQ(store.StoreQueued(Record(settings, clock, "A2"), entry, note),
                StoreOutcome::Stored);
    }
    ASSERT_GT(std::filesystem::file_size(file), oldSize) << "the append was not in place";
    for (const std::uint64_t start : counting.Starts()) {
      for (const std::uint64_t limit : {start, start + 1}) {
        if (limit >= counting.Steps()) {
          continue;  // past the end: the append is whole
        }
        SCOPED_TRACE("cut at step " + std::to_string(limit));
        std::filesystem::copy_file(base, file, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(base));
        // Nor the journal the append before left (the file had none then).
        std::filesystem::remove(JournalPathOf(file));
        FaultFileSystem dying;
        dying.SetStepLimit(limit);
        AppendOptions options;
        options.attempts = 1;
        KeptNote note;
        {
          WorkbookStore cut(dying, settings, log, clock, options);
          (void)cut.StoreQueued(Record(settings, clock, "A2"), entry, note);
        }
        ASSERT_TRUE(dying.Crashed());
        if (!note.note_) {
          continue;  // cut before anything was noted: the queue asks nothing
        }
        const bool journalLeft = std::filesystem::exists(JournalPathOf(file));
        WorkbookStore store(test::NativeFiles(), settings, log, clock);
        const Delivery first = store.FindDelivery(Record(settings, clock, "A2"), entry, note.note_);
        const Delivery again = store.FindDelivery(Record(settings, clock, "A2"), entry, note.note_);
        EXPECT_NE(first, Delivery::Unknown) << *note.note_ << (journalLeft ? " (journal)" : "");
        EXPECT_EQ(again, first) << *note.note_ << (journalLeft ? " (journal)" : "");
        EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
        EXPECT_EQ(std::filesystem::file_size(file) > oldSize, first == Delivery::Stored);
      }
    }
  }
}

}  // namespace
}  // namespace quorin
