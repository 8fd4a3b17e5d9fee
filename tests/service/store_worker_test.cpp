#include "store_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorin/clock.h"
#include "record_queue.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::NativeFiles;
using test::TestFolder;
using test::WaitUntil;

// A store that fails while told to, may hold a store up, and keeps the
// moments of its attempts and the value lists it stored.
class ScriptedStore final : public RecordStore {
 public:
  bool StoreRecord(const OutputRecord& record) override {
    std::unique_lock hold(mutex_);
    attempts_.push_back(SteadyClock::now());
    ++inStore_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !holdUp_; });
    --inStore_;
    if (failing_) {
      return false;
    }
    stored_.push_back(record.valueList);
    return true;
  }
  void Fail(bool failing) {
    std::lock_guard hold(mutex_);
    failing_ = failing;
  }
  void HoldUp(bool holdUp) {
    {
      std::lock_guard hold(mutex_);
      holdUp_ = holdUp;
    }
    changed_.notify_all();
  }
  bool InStore() {
    std::lock_guard hold(mutex_);
    return inStore_ > 0;
  }
  std::vector<SteadyClock::time_point> Attempts() {
    std::lock_guard hold(mutex_);
    return attempts_;
  }
  std::vector<std::string> Stored() {
    std::lock_guard hold(mutex_);
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool failing_ = false;
  bool holdUp_ = false;
  int inStore_ = 0;
  std::vector<SteadyClock::time_point> attempts_;
  std::vector<std::string> stored_;
};

OutputRecord Record(int n) {
  OutputRecord record;
  record.valueList = std::to_string(n);
  return record;
}

class StoreWorkerTest : public ::testing::Test {
 protected:
  StoreWorkerTest() {
    QueueLimits limits;
    limits.sync = false;
    queue_ = std::make_unique<RecordQueue>(NativeFiles(), folder_.Path(), clock_, limits);
  }
  void Add(int n) {
    std::string why;
    ASSERT_EQ(queue_->Add(Record(n), clock_.Now(), why), RecordQueue::AddResult::Added);
    worker_->RecordAdded();
  }
  void Start(StoreRetryTiming timing) {
    worker_ = std::make_unique<StoreWorker>(*queue_, store_, log_, true, clock_, writing_, timing);
    worker_->Start();
  }

  TestFolder folder_;
  FixedClock clock_{{2024, 3, 5, 14, 7, 9}};
  test::CapturedLog log_;
  ScriptedStore store_;
  std::atomic<bool> writing_{false};
  std::unique_ptr<RecordQueue> queue_;
  std::unique_ptr<StoreWorker> worker_;
};

// While the store fails the head is tried again after pauses that grow up
// to the longest, never in a tight loop; records queue behind it in order;
// one line says they wait, one that the store works again and how many
// came from the queue.
TEST_F(StoreWorkerTest, AFailingStoreIsTriedAtGrowingPausesAndTheRecordsWaitInOrder) {
  store_.Fail(true);
  // The first record waits before the worker starts: a record that comes
  // after a quiet spell is tried at once even while the store fails, which
  // would put a second attempt right after the first if it came while the
  // first was being tried.
  std::string why;
  ASSERT_EQ(queue_->Add(Record(1), clock_.Now(), why), RecordQueue::AddResult::Added);
  Start({100ms, 400ms, 10s});
  ASSERT_TRUE(WaitUntil([&] { return store_.Attempts().size() >= 5; }, 10s));
  Add(2);
  Add(3);
  const auto attempts = store_.Attempts();
  std::vector<SteadyClock::duration> gaps;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    gaps.push_back(attempts[i] - attempts[i - 1]);
  }
  EXPECT_GE(gaps[0], 90ms);
  EXPECT_GE(gaps[1], 180ms);  // doubled
  EXPECT_GE(gaps[2], 360ms);
  EXPECT_GE(gaps[3], 360ms);  // no more than the longest pause
  store_.Fail(false);
  ASSERT_TRUE(WaitUntil([&] { return queue_->Size() == 0; }, 5s));
  EXPECT_EQ(store_.Stored(), (std::vector<std::string>{"1", "2", "3"}));
  const auto lines = log_.Texts();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "Shranjevanje ne uspe, zapisi čakajo v vrsti: 1"), 1);
  EXPECT_THAT(lines,
              ::testing::Contains("Shranjevanje spet deluje, iz vrste shranjenih zapisov: 3"));
  const StoreWorkerState state = worker_->Snapshot();
  EXPECT_EQ(state.storedSinceStart, 3u);
  EXPECT_FALSE(state.failing);
}

// A record that comes after a pause in the weighings is tried at once,
// without waiting out the back-off: the store may well be back.
TEST_F(StoreWorkerTest, ARecordAfterAPauseIsTriedAtOnce) {
  store_.Fail(true);
  Start({5s, 60s, 200ms});
  Add(1);
  ASSERT_TRUE(WaitUntil([&] { return store_.Attempts().size() == 1; }, 5s));
  std::this_thread::sleep_for(300ms);  // longer than the pause, far less than 5 s
  store_.Fail(false);
  Add(2);
  ASSERT_TRUE(WaitUntil([&] { return queue_->Size() == 0; }, 3s)) << "the back-off was waited out";
  EXPECT_EQ(store_.Stored(), (std::vector<std::string>{"1", "2"}));
}

// The stop lets the store in progress finish (writingRecord stays set
// until then) and leaves the records behind it in the queue.
TEST_F(StoreWorkerTest, TheStopWaitsForTheStoreInProgressAndLeavesTheRestQueued) {
  store_.HoldUp(true);
  Start({});
  Add(1);
  Add(2);
  ASSERT_TRUE(WaitUntil([&] { return store_.InStore(); }, 5s));
  EXPECT_TRUE(writing_.load());
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    worker_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped.load()) << "the stop did not wait for the store";
  store_.HoldUp(false);
  stopper.join();
  EXPECT_FALSE(writing_.load());
  EXPECT_EQ(store_.Stored(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(queue_->Size(), 1u);
  EXPECT_EQ(queue_->Head()->record.valueList, "2");
}

// The line about records left by the last run counts what the queue held
// when it was opened, not what it holds when the worker's thread first runs:
// a record the decoder queued in between is no leftover.
TEST_F(StoreWorkerTest, TheStartLineCountsWhatTheLastRunLeftNotWhatCameSince) {
  struct Case {
    int leftOver;
    const char* line;  // the start line expected, or null for none
  };
  const Case cases[] = {{0, nullptr}, {2, "Vrsta: ob zagonu čaka zapisov: 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftOver);
    TestFolder folder;
    QueueLimits limits;
    limits.sync = false;
    std::string why;
    {
      RecordQueue lastRun(NativeFiles(), folder.Path(), clock_, limits);
      for (int n = 1; n <= c.leftOver; ++n) {
        ASSERT_EQ(lastRun.Add(Record(n), clock_.Now(), why), RecordQueue::AddResult::Added);
      }
    }
    RecordQueue queue(NativeFiles(), folder.Path(), clock_, limits);
    test::CapturedLog log;
    ScriptedStore store;
    std::atomic<bool> writing{false};
    StoreWorker worker(queue, store, log, true, clock_, writing, {});
    // Queued before the thread runs its first line.
    ASSERT_EQ(queue.Add(Record(100), clock_.Now(), why), RecordQueue::AddResult::Added);
    worker.RecordAdded();
    worker.Start();
    ASSERT_TRUE(WaitUntil([&] { return queue.Size() == 0; }, 10s));
    worker.Stop();
    EXPECT_EQ(log.CountStartingWith("Vrsta: ob zagonu"), c.line == nullptr ? 0u : 1u);
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(c.line), 1u);
    }
    EXPECT_EQ(store.Stored().size(), static_cast<std::size_t>(c.leftOver) + 1);
  }
}

}  // namespace
}  // namespace quorin
