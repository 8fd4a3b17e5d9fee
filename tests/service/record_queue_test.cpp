#include "record_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorin/clock.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::NativeFiles;
using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

// Default time for queued records and for the fixed clocks in these tests.
const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};

QueueLimits Fast() {
  QueueLimits limits;
  limits.sync = false;  // the layout is the same; only the flush is left out
  return limits;
}

// Fills a slot member by member (g++ 12 at -O3 takes the temporaries of a
// braced slot for uninitialized strings).
void Fill(FieldSlot& slot, const std::string& kind, const std::string& name,
          const std::string& custom, const std::string& valueText, SqlValue::Type type,
          const std::string& sqlText, const std::string& sqlLiteral) {
  slot.kind = kind;
  slot.name = name;
  slot.custom = custom;
  slot.valueText = valueText;
  slot.sqlValue.type = type;
  slot.sqlValue.text = sqlText;
  slot.sqlLiteral = sqlLiteral;
}

// A record as the decoder prepares it, its values numbered by `n`.
OutputRecord Record(int n) {
  OutputRecord record;
  Fill(record.field[1], "Datum in ura", "datum", "", "05.03.2024 14:07:09", SqlValue::Type::Text,
       "2024-03-05 14:07:09", "'2024-03-05 14:07:09'");
  Fill(record.field[2], "P01Stevilo", "teza", "", std::to_string(n) + ",5", SqlValue::Type::Decimal,
       std::to_string(n) + ".5", std::to_string(n) + ".5");
  // Text with a quote, a NUL byte, a line end and UTF-8 comes back unchanged.
  Fill(record.field[3], "P02Tekst", "koda", "", std::string("A'\0\r\nč", 6), SqlValue::Type::Text,
       std::string("A'\0\r\nč", 6), "'A''...'");
  Fill(record.field[10], "Poljubno", "", "tehtnica 1", "tehtnica 1", SqlValue::Type::Text,
       "tehtnica 1", "'tehtnica 1'");
  record.columnList = "datum,teza,koda";
  record.valueList = "'2024-03-05 14:07:09'," + std::to_string(n) + ".5,'A''...','tehtnica 1'";
  return record;
}

void ExpectSameRecord(const OutputRecord& a, const OutputRecord& b) {
  // Slots are counted from 1, so slot 0 is not compared. EXPECT instead of ASSERT lets one run
  // report every differing member, with the slot number in the trace.
  for (int i = 1; i <= kFieldSlots; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.field[i].kind, b.field[i].kind);
    EXPECT_EQ(a.field[i].name, b.field[i].name);
    EXPECT_EQ(a.field[i].custom, b.field[i].custom);
    EXPECT_EQ(a.field[i].valueText, b.field[i].valueText);
    EXPECT_EQ(a.field[i].sqlValue.type, b.field[i].sqlValue.type);
    EXPECT_EQ(a.field[i].sqlValue.text, b.field[i].sqlValue.text);
    EXPECT_EQ(a.field[i].sqlLiteral, b.field[i].sqlLiteral);
  }
  EXPECT_EQ(a.columnList, b.columnList);
  EXPECT_EQ(a.valueList, b.valueList);
}

void Add(RecordQueue& queue, int n, LocalDateTime at = kAt) {
  std::string why;
  // A failed ASSERT leaves just this helper, and the calling test carries on with a record fewer.
  // Look at the first failure reported, as later ones may follow from it.
  ASSERT_EQ(queue.Add(Record(n), at, why), RecordQueue::AddResult::Added) << why;
}

// The numbers of the waiting records, oldest first, as a fresh opening of
// the queue sees them; empties the queue (nothing is written but removals).
std::vector<std::uint64_t> Drain(RecordQueue& queue) {
  std::vector<std::uint64_t> numbers;
  // The loop ends only if Remove really takes the head away; each pass asks for the head again.
  while (auto head = queue.Head()) {
    numbers.push_back(head->number);
    queue.Remove(head->number);
  }
  return numbers;
}

TEST(RecordQueueTest, RecordsComeBackWholeAndInOrderAfterAReopening) {
  TestFolder folder;
  const FixedClock clock(kAt);
  {
    RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
    EXPECT_EQ(queue.Opened().waiting, 0u);
    for (int n = 1; n <= 3; ++n) {
      Add(queue, n, LocalDateTime{2024, 3, 5, 14, 7, n, 0});
    }
    EXPECT_EQ(queue.Size(), 3u);
  }
  RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
  EXPECT_EQ(queue.Opened().waiting, 3u);
  EXPECT_EQ(queue.Opened().cutBytes, 0u);
  ASSERT_TRUE(queue.OldestQueuedAt());
  EXPECT_EQ(queue.OldestQueuedAt()->second, 1);
  for (int n = 1; n <= 3; ++n) {
    const auto head = queue.Head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->number, static_cast<std::uint64_t>(n));
    EXPECT_EQ(head->queuedAt, (LocalDateTime{2024, 3, 5, 14, 7, n, 0}));
    EXPECT_FALSE(head->note);
    ExpectSameRecord(head->record, Record(n));
    queue.Remove(head->number);
  }
  EXPECT_FALSE(queue.Head());
}

TEST(RecordQueueTest, OnlyOneProcessOrObjectHasTheQueueOpen) {
  TestFolder folder;
  const FixedClock clock(kAt);
  RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
  EXPECT_THROW(RecordQueue(NativeFiles(), folder.Path(), clock, Fast()), QueueError);
}

// A history of changes; after each, the file's size and the records that
// then wait. Opening the file cut back to any of these sizes gives exactly
// that state, and cut anywhere between two of them (a torn write) gives the
// state before, with the torn bytes cut off and kept.
TEST(RecordQueueTest, RestartsAtEveryEntryBoundaryAndCutsEveryTornWrite) {
  TestFolder folder;
  const FixedClock clock(kAt);
  struct Step {
    std::uint64_t size;
    std::vector<std::uint64_t> waiting;
    std::optional<std::string> headNote;
  };
  std::vector<Step> steps;
  const auto file = folder / "vrsta" / RecordQueue::kFileName;
  {
    RecordQueue queue(NativeFiles(), folder / "vrsta", clock, Fast());
    std::vector<std::uint64_t> waiting;
    std::optional<std::string> note;
    const auto snap = [&] { steps.push_back({std::filesystem::file_size(file), waiting, note}); };
    snap();
    Add(queue, 1);
    waiting = {1};
    snap();
    Add(queue, 2);
    waiting = {1, 2};
    snap();
    queue.Note(1, "12:345 12:300");
    note = "12:345 12:300";
    snap();
    queue.Remove(1);
    waiting = {2};
    note.reset();
    snap();
    Add(queue, 3);
    waiting = {2, 3};
    snap();
    queue.SetAside(2, "preizkus");
    waiting = {3};
    snap();
    queue.Note(3, "");
    note = "";
    snap();
    queue.ClearNote(3);
    note.reset();
    snap();
    // A group's delivery: every mark in one entry, so that a torn write
    // leaves the whole group waiting with its head's note, never its head
    // delivered and the rest without the note that tells about them.
    Add(queue, 4);
    waiting = {3, 4};
    snap();
    Add(queue, 5);
    waiting = {3, 4, 5};
    snap();
    queue.Note(3, "G 5 12:345 12:300");
    note = "G 5 12:345 12:300";
    snap();
    queue.RemoveThrough(5, true);
    waiting = {};
    note.reset();
    snap();
  }
  const std::string whole = ReadWholeFile(file);
  ASSERT_EQ(whole.size(), steps.back().size);

  for (std::size_t s = 0; s < steps.size(); ++s) {
    const std::uint64_t next = s + 1 < steps.size() ? steps[s + 1].size : steps[s].size + 1;
    for (std::uint64_t size = steps[s].size; size < next; ++size) {
      SCOPED_TRACE("step " + std::to_string(s) + ", " + std::to_string(size) + " bytes");
      TestFolder copy;
      WriteWholeFile(copy / RecordQueue::kFileName, whole.substr(0, size));
      std::vector<std::uint64_t> numbers;
      std::optional<std::string> note;
      {
        RecordQueue queue(NativeFiles(), copy.Path(), clock, Fast());
        EXPECT_EQ(queue.Opened().cutBytes, size - steps[s].size);
        if (size > steps[s].size) {
          EXPECT_EQ(ReadWholeFile(queue.Opened().cutCopy),
                    whole.substr(steps[s].size, size - steps[s].size));
        }
        EXPECT_EQ(queue.Opened().waiting, steps[s].waiting.size());
        if (auto head = queue.Head()) {
          note = head->note;
        }
        // A record added after the repair follows the last whole one.
        Add(queue, 9);
      }
      RecordQueue queue(NativeFiles(), copy.Path(), clock, Fast());
      EXPECT_EQ(queue.Opened().cutBytes, 0u);
      EXPECT_EQ(note, steps[s].headNote);
      numbers = Drain(queue);
      ASSERT_FALSE(numbers.empty());
      const std::uint64_t added = numbers.back();
      numbers.pop_back();
      for (std::uint64_t number : numbers) {
        EXPECT_LT(number, added);
      }
      EXPECT_EQ(numbers, steps[s].waiting);
    }
  }
}

TEST(RecordQueueTest, NumbersKeepGrowingAcrossRepairsAndRewrites) {
  TestFolder folder;
  const FixedClock clock(kAt);
  std::string id;
  {
    RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
    id = queue.Id();
    for (int n = 1; n <= 400; ++n) {
      Add(queue, n);
    }
    EXPECT_EQ(Drain(queue).size(), 400u);
    // The queue ran empty: the file was rewritten down to its base.
    EXPECT_LT(std::filesystem::file_size(folder / RecordQueue::kFileName), 1024u);
    Add(queue, 401);
  }
  RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
  EXPECT_EQ(queue.Id(), id);
  const auto head = queue.Head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->number, 401u);
  ExpectSameRecord(head->record, Record(401));
}

// A damaged entry is skipped and kept; the reading goes on at the next whole
// entry, so every record behind it still waits. Damage that cannot be told
// a single record's entry (its length or number hit) puts the head in doubt:
// it gets a note, and its store decides. A damaged last entry has nothing
// whole after it and is cut off as before.
TEST(RecordQueueTest, ADamagedEntryIsSkippedAndKeptAndEveryWholeEntryAfterItWaits) {
  struct Case {
    const char* name;
    std::size_t entry;  // index of the record entry damaged (0 = first record)
    std::size_t at;     // byte offset within that entry (from its end for the last)
    std::vector<std::uint64_t> waiting;
    bool headInDoubt;
    bool cut;  // nothing whole after the damage: cut off
  };
  const Case cases[] = {
      {"magic of the second record", 1, 0, {1, 3, 4, 5}, false, false},
      {"length of the second record", 1, 6, {1, 3, 4, 5}, true, false},
      {"number of the first record", 0, 12, {2, 3, 4, 5}, false, false},
      {"payload of the third record", 2, 40, {1, 2, 4, 5}, false, false},
      {"checksum of the last record", 4, 2, {1, 2, 3, 4}, false, true},
  };
  const FixedClock clock(kAt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    std::vector<std::uint64_t> starts;
    const auto file = folder / RecordQueue::kFileName;
    {
      RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
      for (int n = 1; n <= 5; ++n) {
        starts.push_back(std::filesystem::file_size(file));
        Add(queue, n);
      }
    }
    std::string bytes = ReadWholeFile(file);
    starts.push_back(bytes.size());
    const std::size_t at = c.entry == 4 ? starts[c.entry + 1] - c.at : starts[c.entry] + c.at;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    WriteWholeFile(file, bytes);
    const std::string damaged =
        bytes.substr(starts[c.entry], starts[c.entry + 1] - starts[c.entry]);

    {
      RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
      EXPECT_EQ(queue.Opened().waiting, c.waiting.size());
      if (c.cut) {
        EXPECT_EQ(queue.Opened().cutBytes, damaged.size());
        EXPECT_EQ(ReadWholeFile(queue.Opened().cutCopy), damaged);
        EXPECT_EQ(queue.Opened().skippedBytes, 0u);
      } else {
        EXPECT_EQ(queue.Opened().cutBytes, 0u);
        EXPECT_EQ(queue.Opened().skippedBytes, damaged.size());
        EXPECT_EQ(queue.Opened().skippedRecords, 1u);
        EXPECT_EQ(queue.Opened().keptAfterSkip, 4u - c.entry);
        EXPECT_EQ(ReadWholeFile(queue.Opened().skippedCopy), damaged);
      }
      EXPECT_EQ(queue.Head()->note.has_value(), c.headInDoubt);
    }
    // The file was written again without the damage: a second opening skips
    // nothing, and the numbers go on after the last.
    RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
    EXPECT_EQ(queue.Opened().skippedBytes, 0u);
    EXPECT_EQ(queue.Opened().cutBytes, 0u);
    EXPECT_EQ(queue.Head()->note.has_value(), c.headInDoubt);
    Add(queue, 6);
    std::vector<std::uint64_t> expected = c.waiting;
    expected.push_back(c.cut ? 5 : 6);
    EXPECT_EQ(Drain(queue), expected);
  }
}

// Adders on many threads and a worker delivering the head meanwhile, with
// the real flush, so that their changes share groups: every record added
// is in the queue once, with numbers that follow each other, each thread's
// records in the order it added them; a reopening sees the same.
TEST(RecordQueueTest, ChangesFromManyThreadsShareFlushesAndNoneIsLostOrDoubled) {
  TestFolder folder;
  const FixedClock clock(kAt);
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<int> delivered;  // values, in the order delivered
  {
    RecordQueue queue(NativeFiles(), folder.Path(), clock);
    std::atomic<int> adding{kThreads};
    std::thread worker([&] {
      while (adding.load() > 0 || queue.Size() > kThreads * kEach / 2) {
        if (const auto head = queue.Head()) {
          delivered.push_back(std::stoi(head->record.field[2].valueText));
          queue.Remove(head->number);
        } else {
          std::this_thread::yield();
        }
      }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
      adders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Add(queue, t * 1000 + i);
        }
        --adding;
      });
    }
    for (auto& adder : adders) {
      adder.join();
    }
    worker.join();
  }
  RecordQueue queue(NativeFiles(), folder.Path(), clock);
  std::vector<int> all = delivered;
  std::uint64_t expectedNumber = 0;
  while (const auto head = queue.Head()) {
    if (expectedNumber != 0) {
      EXPECT_EQ(head->number, expectedNumber);
    }
    expectedNumber = head->number + 1;
    all.push_back(std::stoi(head->record.field[2].valueText));
    queue.Remove(head->number);
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (int value : all) {
    const int t = value / 1000;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(value % 1000, next[t]) << "thread " << t << " out of order or doubled";
    next[t] = value % 1000 + 1;
  }
}

TEST(RecordQueueTest, AFileOfGarbageIsKeptAsideAndANewQueueStarts) {
  TestFolder folder;
  const FixedClock clock(kAt);
  WriteWholeFile(folder / RecordQueue::kFileName, "to ni vrsta\r\n");
  RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
  EXPECT_EQ(queue.Opened().cutBytes, 13u);
  EXPECT_EQ(ReadWholeFile(queue.Opened().cutCopy), "to ni vrsta\r\n");
  EXPECT_EQ(queue.Size(), 0u);
  Add(queue, 1);
  EXPECT_EQ(queue.Head()->number, 1u);
}

TEST(RecordQueueTest, RefusesRecordsBeyondItsBoundsAndTakesThemAgainWhenThereIsRoom) {
  struct Case {
    const char* name;
    QueueLimits limits;
  };
  QueueLimits byCount = Fast();
  byCount.maxRecords = 3;
  QueueLimits byBytes = Fast();
  byBytes.maxBytes = 3 * (EncodeRecord(Record(1), kAt).size() + 21);
  const Case cases[] = {{"records", byCount}, {"bytes", byBytes}};
  const FixedClock clock(kAt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    RecordQueue queue(NativeFiles(), folder.Path(), clock, c.limits);
    for (int n = 1; n <= 3; ++n) {
      Add(queue, n);
    }
    std::string why;
    EXPECT_EQ(queue.Add(Record(4), kAt, why), RecordQueue::AddResult::Full);
    EXPECT_NE(why.find("vrsta je polna (3 zapisov)"), std::string::npos) << why;
    EXPECT_EQ(queue.Size(), 3u);
    queue.Remove(1);
    Add(queue, 5);
    EXPECT_EQ(Drain(queue), (std::vector<std::uint64_t>{2, 3, 4}));
  }
}

TEST(RecordQueueTest, NeverTakesTheDiskBelowItsReserve) {
  TestFolder folder;
  const FixedClock clock(kAt);
  QueueLimits limits = Fast();
  limits.keepFree = std::uint64_t{1} << 62;  // more than any disk has
  RecordQueue queue(NativeFiles(), folder.Path(), clock, limits);
  std::string why;
  EXPECT_EQ(queue.Add(Record(1), kAt, why), RecordQueue::AddResult::Full);
  EXPECT_NE(why.find("na disku ni dovolj prostora"), std::string::npos) << why;
  EXPECT_EQ(queue.Size(), 0u);
}

// A week of weighings at one a second fits the default bounds, and comes
// back after a reopening.
TEST(RecordQueueTest, HoldsAWeekOfWeighingsAtOneASecond) {
  TestFolder folder;
  const FixedClock clock(kAt);
  QueueLimits limits;  // the service's bounds
  limits.sync = false;
  constexpr std::uint64_t kWeek = 7 * 24 * 3600;
  {
    RecordQueue queue(NativeFiles(), folder.Path(), clock, limits);
    std::string why;
    const OutputRecord record = Record(1234);
    for (std::uint64_t n = 0; n < kWeek; ++n) {
      ASSERT_EQ(queue.Add(record, kAt, why), RecordQueue::AddResult::Added) << n << ": " << why;
    }
  }
  RecordQueue queue(NativeFiles(), folder.Path(), clock, limits);
  EXPECT_EQ(queue.Opened().waiting, kWeek);
  EXPECT_EQ(queue.Opened().cutBytes, 0u);
}

TEST(RecordQueueTest, ASetAsideRecordIsReadableForTheOperator) {
  TestFolder folder;
  const FixedClock clock(kAt);
  RecordQueue queue(NativeFiles(), folder.Path(), clock, Fast());
  Add(queue, 7);
  Add(queue, 8);
  const auto file = queue.SetAside(1, "ne vem, ali je shranjen");
  const std::string text = ReadWholeFile(file);
  EXPECT_NE(text.find("Razlog: ne vem, ali je shranjen"), std::string::npos) << text;
  EXPECT_NE(text.find("Vrednosti: " + Record(7).valueList), std::string::npos) << text;
  EXPECT_NE(text.find("polje02 (P01Stevilo) teza = 7,5"), std::string::npos) << text;
  EXPECT_EQ(queue.Head()->number, 2u);
}

}  // namespace
}  // namespace quorin
