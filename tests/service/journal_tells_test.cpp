// The journal that stays beside the workbook as the queue's witness: a
// group's settlement carried on through other programs' journals written
// over it, the queue's delivery that waits for its next flush, and the
// queue and journal an earlier release left after a crash, still settled
// right.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/workbook_store.h"
#include "record_queue.h"
#include "store_worker.h"
#include "support/captured_log.h"
#include "support/fault_file_system.h"
#include "support/numbered_record.h"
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
  return test::NumberedRecord(n);
}

Settings CsvSettings(const std::filesystem::path& file) {
  Settings settings;
  settings.target = "datoteka";
  settings.workbookPath = file.string();
  settings.fieldKind[1] = "P01Stevilo";
  settings.fieldName[1] = "n";
  return settings;
}

class NoNotes final : public CommitNotes {
 public:
  void Note(std::string_view note) override { notes.emplace_back(note); }
  std::vector<std::string> notes;
};

// The values of the csv's rows after its header, in order.
std::vector<int> Rows(const std::filesystem::path& file) {
  std::vector<int> rows;
  const std::string text = test::ReadWholeFile(file);
  std::size_t at = text.find("\r\n");
  while (at != std::string::npos && at + 2 < text.size()) {
    const std::size_t end = text.find("\r\n", at + 2);
    rows.push_back(std::stoi(text.substr(at + 2, end - at - 2)));
    at = end;
  }
  return rows;
}

// A queue's group stored through entry `last`, then `others` appends by
// programs outside the queue (each settles the journal it finds and writes
// its own over it), then `queues` other queues' groups: asked about a head,
// the store tells from the journal or what it carries.
TEST(JournalTellsTest, AGroupsSettlementIsCarriedThroughOtherJournals) {
  const struct {
    const char* name;
    int others;          // appends by programs outside the queue after the group
    int queues;          // groups of other queues after them
    std::uint64_t head;  // the head asked about (the group is 2..4)
    Delivery expected;
  } cases[] = {
      {"its own journal", 0, 0, 2, Delivery::Stored},
      {"under three other programs' journals", 3, 0, 2, Delivery::Stored},
      {"a head after the group", 2, 0, 5, Delivery::NotStored},
      {"with four other queues after it", 1, 4, 3, Delivery::Stored},
      // Only the last four queues are carried: a fifth is not known.
      {"with five other queues after it", 1, 5, 2, Delivery::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto file = folder / "tehtanja.csv";
    const Settings settings = CsvSettings(file);
    const FixedClock clock(kAt);
    CapturedLog log;
    WorkbookStore store(NativeFiles(), settings, log, clock);
    ASSERT_TRUE(store.AppendRecordToWorkbook(settings.workbookPath, Weighing(1)));
    std::vector<OutputRecord> group{Weighing(2), Weighing(3), Weighing(4)};
    std::vector<QueuedItem> items;
    for (std::size_t i = 0; i < group.size(); ++i) {
      items.push_back({&group[i], {kQueue, 2 + i}});
    }
    NoNotes notes;
    const GroupOutcome outcome = store.StoreQueuedGroup(items, notes);
    ASSERT_EQ(outcome.stored, 3u);
    EXPECT_TRUE(outcome.markMayWait);
    EXPECT_TRUE(notes.notes.empty());
    for (int i = 0; i < c.others; ++i) {
      ASSERT_TRUE(store.AppendRecordToWorkbook(settings.workbookPath, Weighing(90 + i)));
    }
    for (int q = 0; q < c.queues; ++q) {
      const OutputRecord other = Weighing(80 + q);
      const std::string id = "f" + std::to_string(q) + std::string(30, 'e');
      NoNotes otherNotes;
      ASSERT_EQ(store.StoreQueuedGroup({{&other, {id, 1}}}, otherNotes).stored, 1u);
    }
    WorkbookStore restarted(NativeFiles(), settings, log, clock);
    const GroupDelivery found =
        restarted.FindGroupDelivery(Weighing(static_cast<int>(c.head)), {kQueue, c.head}, {});
    EXPECT_EQ(found.delivery, c.expected);
    if (c.expected == Delivery::Stored) {
      EXPECT_EQ(found.through, 4u);
    }
    const std::vector<int> rows = Rows(file);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), 3), 1);
  }
}

// The queue's delivery written with its flush left to later: a power cut
// before the next flush brings the records back (the store is asked about
// them); the next record's flush, or FlushPending, takes it to the disk.
TEST(JournalTellsTest, ADeliveryThatWaitsReachesTheDiskWithTheNextFlush) {
  const struct {
    const char* name;
    int then;  // 0: nothing, 1: another record added, 2: FlushPending
    std::uint64_t waitingAfterCut;
  } cases[] = {{"nothing after it", 0, 2}, {"a record after it", 1, 1}, {"flushed", 2, 0}};
  // (After a record: that record alone waits.)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto root = folder / "servis";
    std::filesystem::create_directory(root);
    const FixedClock clock(kAt);
    const auto kept = folder / "po-izpadu";
    {
      test::FaultFileSystem files(root);
      RecordQueue queue(files, root / "vrsta", clock);
      std::string why;
      for (int n = 1; n <= 2; ++n) {
        ASSERT_EQ(queue.Add(Weighing(n), kAt, why), RecordQueue::AddResult::Added) << why;
      }
      queue.RemoveThrough(2, false);
      EXPECT_EQ(queue.Size(), 0u);  // it counts at once
      if (c.then == 1) {
        ASSERT_EQ(queue.Add(Weighing(3), kAt, why), RecordQueue::AddResult::Added) << why;
      } else if (c.then == 2) {
        queue.FlushPending();
      }
      // The power goes now: the disk keeps what was flushed.
      const auto flushed = files.FlushedContent(root / "vrsta" / RecordQueue::kFileName);
      ASSERT_TRUE(flushed);
      std::filesystem::create_directories(kept);
      test::WriteWholeFile(kept / RecordQueue::kFileName, *flushed);
    }
    const auto restarted = folder / "ponovno";
    std::filesystem::create_directories(restarted);
    std::filesystem::copy_file(kept / RecordQueue::kFileName, restarted / RecordQueue::kFileName);
    RecordQueue queue(NativeFiles(), restarted, clock);
    EXPECT_EQ(queue.Size(), c.waitingAfterCut);
  }
}

// The journal layout an earlier release wrote (the journal alone, removed
// after the queue's delivery) for entry 1 appending row 2, with the note
// "K 1 <before>" in the queue: the restart settles it, tells the entry
// stored when its change is whole in the file and not stored when the
// file never changed, and the row is in the file once either way.
TEST(JournalTellsTest, AQueueAndJournalOfTheEarlierLayoutAreSettled) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the change whole in the file" : "the file not changed yet");
    TestFolder folder;
    const auto file = folder / "tehtanja.csv";
    const Settings settings = CsvSettings(file);
    const FixedClock clock(kAt);
    CapturedLog log;
    {
      WorkbookStore store(NativeFiles(), settings, log, clock);
      ASSERT_TRUE(store.AppendRecordToWorkbook(settings.workbookPath, Weighing(1)));
    }
    const std::string before = test::ReadWholeFile(file);
    std::string after;
    {
      // The bytes the append of row 2 writes, from a copy.
      TestFolder scratch;
      const auto copy = scratch / "tehtanja.csv";
      test::WriteWholeFile(copy, before);
      const Settings copySettings = CsvSettings(copy);
      WorkbookStore store(NativeFiles(), copySettings, log, clock);
      ASSERT_TRUE(store.AppendRecordToWorkbook(copy.string(), Weighing(2)));
      after = test::ReadWholeFile(copy);
    }
    ASSERT_TRUE(after.starts_with(before));
    const std::string row = after.substr(before.size());
    std::string queueId;
    {
      RecordQueue queue(NativeFiles(), folder / "vrsta", clock);
      std::string why;
      ASSERT_EQ(queue.Add(Weighing(2), kAt, why), RecordQueue::AddResult::Added) << why;
      queueId = queue.Id();
      queue.Note(1, "K 1 " + std::to_string(before.size()) + ":1");
    }
    // "QRNJRNL4": unknown identity, no guards, the owner, nothing saved,
    // one piece written at the old end; its CRC-32 last.
    std::string journal = "QRNJRNL4";
    const auto put = [&](std::uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) {
        journal += static_cast<char>((value >> (8 * i)) & 0xff);
      }
    };
    put(0, 8);
    put(0, 8);
    put(before.size(), 8);
    put(after.size(), 8);
    put(0, 4);
    put(queueId.size(), 4);
    journal += queueId;
    put(1, 8);
    put(0, 4);
    put(1, 4);
    put(before.size(), 8);
    put(row.size(), 8);
    journal += row;
    put(crc32(0L, reinterpret_cast<const Bytef*>(journal.data()),
              static_cast<uInt>(journal.size())),
        4);
    test::WriteWholeFile(JournalPathOf(file), journal);
    if (whole) {
      test::WriteWholeFile(file, after);
    }

    RecordQueue queue(NativeFiles(), folder / "vrsta", clock);
    ASSERT_EQ(queue.Size(), 1u);
    WorkbookStore store(NativeFiles(), settings, log, clock);
    std::atomic<bool> writing{false};
    StoreWorker worker(queue, store, log, false, clock, writing);
    worker.Start();
    ASSERT_TRUE(worker.WaitSettled(std::chrono::seconds(10)));
    worker.Stop();
    EXPECT_EQ(Rows(file), (std::vector<int>{1, 2}));
    EXPECT_FALSE(JournalUnsettled(NativeFiles(), file));
    // Nothing set aside: the journal was the file's own.
    const std::vector<std::string> lines = log.Texts();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.find("odlo") != std::string::npos; }),
              0);
  }
}

}  // namespace
}  // namespace quorin
