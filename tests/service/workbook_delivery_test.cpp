// The workbook store's answer after a crash between its append and the
// queue's update: from the note it left right before the change stood.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quorin/clock.h"
#include "quorin/output_record.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"
#include "quorin/workbook_store.h"
#include "support/test_support.h"

namespace quorin {
namespace {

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

}  // namespace
}  // namespace quorin
