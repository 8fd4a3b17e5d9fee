// Power cuts at every change of the service's append path: records handed
// to the queue, the store worker storing them, the queue's first start in a
// fresh folder and its restart with records waiting. After every disk a
// power cut may leave, the queue is opened again and drained: every record
// the queue had answered is stored exactly once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "record_queue.h"
#include "store_worker.h"
#include "support/captured_log.h"
#include "support/fault_file_system.h"
#include "support/power_cut.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::CapturedLog;
using test::FaultFileSystem;
using test::NativeFiles;
using test::TestFolder;

const LocalDateTime kAt{2024, 3, 5, 14, 7, 9, 0};

OutputRecord Weighing(int n) {
  OutputRecord record;
  record.field[1] = {"P01Stevilo", "n", "", std::to_string(n), {}, ""};
  record.columnList = "n";
  record.valueList = std::to_string(n);
  return record;
}

// A store that keeps its mark beside the data, as a database does in one
// transaction: each record is one line "<queue> <entry> <value>" of a
// ledger file, flushed (and on its creation its folder too) before the
// store reports it stored. A torn last line is cut before the next one.
class LedgerStore final : public RecordStore {
 public:
  LedgerStore(FileSystem& files, std::filesystem::path file)
      : files_(files), file_(std::move(file)) {}

  bool StoreRecord(const OutputRecord&) override { return false; }

  StoreOutcome StoreQueued(const OutputRecord& record, const QueuedEntry& entry,
                           CommitNotes&) override {
    const bool fresh = !files_.Exists(file_);
    if (!fresh) {
      const std::string text = ReadWholeFile(files_, file_);
      const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
      if (whole != text.size()) {
        const auto patch = files_.OpenExisting(file_);
        patch->Truncate(whole);
        patch->Sync();
      }
    }
    const auto out = files_.OpenWritable(file_, WriteMode::Append);
    out->Append(entry.queueId + " " + std::to_string(entry.number) + " " +
                record.field[1].valueText + "\n");
    out->Sync();
    out->Close();
    if (fresh) {
      files_.SyncFolder(FolderOf(file_));
    }
    return StoreOutcome::Stored;
  }

  Delivery FindDelivery(const OutputRecord&, const QueuedEntry& entry,
                        const std::optional<std::string>&) override {
    const std::string mark = entry.queueId + " " + std::to_string(entry.number) + " ";
    for (const auto& line : Lines()) {
      if (line.starts_with(mark)) {
        return Delivery::Stored;
      }
    }
    return Delivery::NotStored;
  }

  // The values of the whole lines, in order.
  std::vector<std::int64_t> Values() {
    std::vector<std::int64_t> values;
    for (const auto& line : Lines()) {
      values.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    }
    return values;
  }

 private:
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    if (!files_.Exists(file_)) {
      return lines;
    }
    const std::string text = ReadWholeFile(files_, file_);
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         at = end + 1, end = text.find('\n', at)) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }

  FileSystem& files_;
  std::filesystem::path file_;
};

StoreRetryTiming Quick() {
  StoreRetryTiming timing;
  timing.first = std::chrono::milliseconds(5);
  timing.longest = std::chrono::milliseconds(20);
  return timing;
}

// The service's path: the decoder adds each record to the queue (answered
// once Add returns), the worker stores the head and marks it delivered.
void RunService(FileSystem& files, const std::filesystem::path& root, int first, int last,
                std::atomic<std::int64_t>& answered, bool waitEach) {
  const FixedClock clock(kAt);
  CapturedLog log;
  RecordQueue queue(files, root / "vrsta", clock);
  LedgerStore store(files, root / "zapisi.txt");
  std::atomic<bool> writing{false};
  StoreWorker worker(queue, store, log, false, clock, writing, Quick());
  worker.Start();
  for (int n = first; n <= last; ++n) {
    std::string why;
    ASSERT_EQ(queue.Add(Weighing(n), kAt, why), RecordQueue::AddResult::Added) << why;
    answered = n;
    worker.RecordAdded();
    // Both orders: the next record while the head is stored, and after it.
    if (waitEach || n % 2 == 0) {
      ASSERT_TRUE(worker.WaitSettled(std::chrono::seconds(10)));
    }
  }
  ASSERT_TRUE(worker.WaitSettled(std::chrono::seconds(10)));
  worker.Stop();
}

// The restart: open the queue on the disk left behind, drain it, and read
// what the store holds.
std::string Restart(const std::filesystem::path& root, std::int64_t answered,
                    std::int64_t offered) {
  const FixedClock clock(kAt);
  CapturedLog log;
  std::vector<std::int64_t> stored;
  try {
    RecordQueue queue(NativeFiles(), root / "vrsta", clock);
    LedgerStore store(NativeFiles(), root / "zapisi.txt");
    std::atomic<bool> writing{false};
    StoreWorker worker(queue, store, log, false, clock, writing, Quick());
    worker.Start();
    if (!worker.WaitSettled(std::chrono::seconds(10))) {
      return "vrsta se ne izprazni: " + std::to_string(queue.Size());
    }
    worker.Stop();
    stored = store.Values();
  } catch (const std::exception& e) {
    return std::string("ponovni zagon ne uspe: ") + e.what();
  }
  return test::ExactlyOnceInOrder(stored, answered, offered);
}

struct StartCase {
  const char* name;
  int waitingBefore;  // records queued (not stored) by an earlier run
  bool waitEach;
};

class QueuePowerCut : public ::testing::TestWithParam<StartCase> {};

TEST_P(QueuePowerCut, EveryAnsweredRecordIsStoredOnceInOrder) {
  const StartCase& c = GetParam();
  TestFolder folder;
  const auto root = folder / "servis";
  std::filesystem::create_directory(root);
  constexpr int kRecords = 5;
  if (c.waitingBefore > 0) {
    // An earlier run answered these and stopped before storing them.
    const FixedClock clock(kAt);
    RecordQueue queue(NativeFiles(), root / "vrsta", clock);
    for (int n = 1; n <= c.waitingBefore; ++n) {
      std::string why;
      ASSERT_EQ(queue.Add(Weighing(n), kAt, why), RecordQueue::AddResult::Added) << why;
    }
  }
  const int first = c.waitingBefore + 1;
  const int last = c.waitingBefore + kRecords;
  const auto figures = test::RunPowerCutCheck(
      c.name, root,
      [&](FaultFileSystem& files, std::atomic<std::int64_t>& answered) {
        answered = c.waitingBefore;
        RunService(files, root, first, last, answered, c.waitEach);
      },
      [&](std::int64_t answered, const std::string&) {
        // A record answered before the run was answered at every cut point.
        return Restart(root, std::max<std::int64_t>(answered, c.waitingBefore), last);
      });
  EXPECT_EQ(figures.failures, 0u);
  EXPECT_GT(figures.states, figures.cutPoints);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, QueuePowerCut,
    ::testing::Values(StartCase{"first_start", 0, false}, StartCase{"first_start_each", 0, true},
                      StartCase{"restart_with_waiting", 3, false}),
    [](const ::testing::TestParamInfo<StartCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorin
