/*
 * Checks what lies between a caller and a log sink: the switch stops Write but not WriteAlways,
 * and an exception from the sink does not reach the caller. FailableLog throws from the sink's
 * entry hook while its flag is set. The sink tells the observer and stderr about changes between
 * working and failing, not about single lost lines. That state belongs to the sink, so copies and
 * threads writing to one sink share one report.
 */
#include "quorin/switched_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/scale_sim.h"

namespace quorin {
namespace {

using Texts = std::vector<std::string>;

// Counts the health reports; the sink may be written from several threads.
class CountingObserver final : public LogHealthObserver {
 public:
  void LogFailing(std::string_view error) override {
    ++failing;
    // A string_view owns no characters, so the text is copied to be readable after the call.
    lastError = std::string(error);
  }
  void LogRecovered() override { ++recovered; }
  std::atomic<int> failing{0};
  std::atomic<int> recovered{0};
  std::string lastError;  // written under the sink's health lock
};

// The in-memory log, failing (as a full disk would) while `failing` is set.
struct FailableLog {
  FailableLog() {
    // The hook keeps this, so the object must stay where it is; the atomic member already rules
    // out copying and moving it.
    sink.OnEntry([this](std::string_view) {
      if (failing.load()) {
        throw LogError("disk je poln");
      }
    });
    sink.SetHealthObserver(&observer);
  }
  test::CapturedLog sink;
  CountingObserver observer;
  std::atomic<bool> failing{false};
};

TEST(SwitchedLogTest, TheSwitchDecidesWriteButNotWriteAlways) {
  test::CapturedLog sink;
  const SwitchedLog on(sink, true);
  const SwitchedLog off(sink, false);
  // Without a sink even WriteAlways has nowhere to go, so "e" is dropped like "d".
  const SwitchedLog none;
  on.Write("a");
  off.Write("b");
  off.WriteAlways("c");
  none.Write("d");
  none.WriteAlways("e");
  EXPECT_EQ(sink.Texts(), (Texts{"a", "c"}));
  EXPECT_TRUE(on.On());
  EXPECT_FALSE(off.On());
  EXPECT_FALSE(none.On());
}

TEST(SwitchedLogTest, AFailingSinkIsReportedOnceAndItsRecoveryOnce) {
  FailableLog log;
  const SwitchedLog first(log.sink, true);
  const SwitchedLog copy = first;  // every copy shares the sink's state

  first.Write("before");
  EXPECT_EQ(log.observer.failing, 0);
  log.failing = true;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    // Ten writes fail here, five through each object, and together they make one report.
    EXPECT_NO_THROW(first.Write("lost"));
    EXPECT_NO_THROW(copy.WriteAlways("lost too"));
  }
  log.failing = false;
  first.Write("after");
  copy.Write("and on");
  const std::string stderrText = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log.observer.failing, 1);
  EXPECT_EQ(log.observer.lastError, "disk je poln");
  EXPECT_EQ(log.observer.recovered, 1);
  // The first write that succeeds reports the recovery; "and on" adds no further line.
  EXPECT_EQ(stderrText, "Dnevnika ni mogoče pisati: disk je poln\nDnevnik se spet piše\n");
  // Lost texts are not kept for later: the sink goes straight from "before" to "after".
  EXPECT_EQ(log.sink.Texts(), (Texts{"before", "after", "and on"}));
  EXPECT_FALSE(log.sink.Failing());

  // A second failure after the recovery is news again.
  log.failing = true;
  testing::internal::CaptureStderr();
  copy.Write("lost again");
  // Ends the capture and drops the text; it was taken just to keep the message out of the test
  // output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.observer.failing, 2);
  EXPECT_TRUE(log.sink.Failing());
}

TEST(SwitchedLogTest, FailuresFromManyThreadsAreReportedOnce) {
  FailableLog log;
  log.failing = true;
  testing::internal::CaptureStderr();
  {
    // A jthread joins when destroyed, so the end of the block waits for the eight writers. Their
    // 1600 writes have thus failed before the flag is cleared.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&] {
        const SwitchedLog mine(log.sink, true);
        for (int i = 0; i < 200; ++i) {
          mine.Write("lost");
        }
      });
    }
  }
  log.failing = false;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      // Eight threads succeed at about the same time, yet just one of them may report the
      // recovery.
      writers.emplace_back([&] { SwitchedLog(log.sink, true).Write("back"); });
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.observer.failing, 1);
  EXPECT_EQ(log.observer.recovered, 1);
  EXPECT_EQ(log.sink.Count("back"), 8u);
}

// Whatever a sink throws (not only LogError) stays inside the write.
TEST(SwitchedLogTest, AnyErrorOfTheSinkStaysInside) {
  class Throwing final : public LogSink {
   public:
    // An int is no std::exception and has no what() text, hence the "neznana napaka" expected on
    // stderr.
    void WriteLog(std::string_view) override { throw 42; }
  } sink;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(SwitchedLog(sink, true).Write("x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dnevnika ni mogoče pisati: neznana napaka\n");
}

}  // namespace
}  // namespace quorin
