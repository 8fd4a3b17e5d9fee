// The window-thread hand-over: a link thread's work runs on the window
// thread, and no one waits for a window that is closing.
#include "core/window_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace quorin::editor {
namespace {

using namespace std::chrono_literals;

// Pins when RunAndWait() returns and on which thread its task runs. The test's own thread creates
// the QueuedWindowThread and so counts as the window thread; a jthread plays the link thread, and
// queued work runs only while RunPending() or RunPendingFor() is called. The caller gets true once
// the task has run, false if a stop or Close() came before it began, and the task's own exception
// if it threw.
TEST(WindowThread, RunAndWaitRunsOnTheWindowThreadAndWaits) {
  QueuedWindowThread window;
  const std::thread::id windowId = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  std::thread::id ranOn;
  // A plain int on purpose: the hand-over itself must make the write on the window thread visible
  // to the waiting thread.
  int value = 0;
  std::jthread reader([&](std::stop_token stop) {
    EXPECT_TRUE(window.RunAndWait(
        [&] {
          ranOn = std::this_thread::get_id();
          value = 42;
        },
        stop));
    EXPECT_EQ(value, 42);  // the task's effects are visible after the return
    returned = true;
  });
  // Lets the reader get as far as waiting; nobody pumps yet, so it cannot have returned.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);  // waits for the window thread
  while (!returned) {
    window.RunPendingFor(10ms);
  }
  EXPECT_EQ(ranOn, windowId);
}

TEST(WindowThread, StopBeforeTheTaskBeganReturnsAtOnceAndTheTaskNeverRuns) {
  QueuedWindowThread window;
  std::atomic<bool> ran{false};
  // Starts as true, so the false checked below must come from RunAndWait().
  std::atomic<bool> result{true};
  std::jthread reader(
      [&](std::stop_token stop) { result = window.RunAndWait([&] { ran = true; }, stop); });
  std::this_thread::sleep_for(20ms);
  reader.request_stop();
  reader.join();  // would hang if the waiter waited for the window thread
  EXPECT_FALSE(result);
  // Pumps after the waiter has gone: its task must have left the queue, since a task may refer to
  // locals of a caller that no longer exists.
  window.RunPending();
  EXPECT_FALSE(ran);
}

TEST(WindowThread, CloseReleasesEveryWaiterAndRefusesLaterWork) {
  QueuedWindowThread window;
  std::atomic<int> refused{0};
  std::atomic<bool> ran{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&](std::stop_token stop) {
      if (!window.RunAndWait([&] { ran = true; }, stop)) {
        ++refused;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  // Nothing was pumped, so all four still wait. If Close() did not release them, the joins below
  // would never end.
  window.Close();  // the window thread closes, then joins its readers
  for (std::jthread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(refused, 4);
  // Work posted after closing is dropped without an error.
  window.Post([&] { ran = true; });
  std::stop_source source;
  // This call comes from the window thread, where a task would normally run directly; a closed
  // window refuses even that.
  EXPECT_FALSE(window.RunAndWait([&] { ran = true; }, source.get_token()));
  window.RunPending();
  EXPECT_FALSE(ran);
}

TEST(WindowThread, ATaskThatBeganIsWaitedForEvenWhenStopComes) {
  QueuedWindowThread window;
  std::atomic<bool> inTask{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> result{false};
  std::jthread reader([&](std::stop_token stop) {
    result = window.RunAndWait(
        [&] {
          inTask = true;
          // Keeps the task running long enough for the stop to arrive in the middle of it.
          std::this_thread::sleep_for(50ms);
          finished = true;
        },
        stop);
  });
  std::jthread stopper([&] {
    while (!inTask) {
      std::this_thread::sleep_for(1ms);
    }
    reader.request_stop();
  });
  while (!finished) {
    window.RunPendingFor(10ms);
  }
  // The task ends before RunAndWait() returns, so result is certain only after the join.
  reader.join();
  EXPECT_TRUE(result);
}

TEST(WindowThread, ErrorOfTheTaskReachesTheWaiter) {
  QueuedWindowThread window;
  std::atomic<bool> caught{false};
  std::jthread reader([&](std::stop_token stop) {
    try {
      // Thrown on the window thread while it pumps, but delivered to the thread that waits; the
      // pumping loop below goes on undisturbed.
      window.RunAndWait([] { throw std::runtime_error("boom"); }, stop);
    } catch (const std::runtime_error& error) {
      caught = std::string(error.what()) == "boom";
    }
  });
  while (!caught) {
    window.RunPendingFor(10ms);
    if (reader.joinable() && caught) {
      break;
    }
  }
  reader.join();
  EXPECT_TRUE(caught);
}

TEST(WindowThread, OnTheWindowThreadItselfTheTaskRunsDirectly) {
  QueuedWindowThread window;
  int runs = 0;
  std::stop_source source;
  // Queued instead, this would wait for ever, as the only thread that could pump is the one
  // waiting.
  EXPECT_TRUE(window.RunAndWait([&] { ++runs; }, source.get_token()));
  EXPECT_EQ(runs, 1);
  window.Post([&] { ++runs; });
  EXPECT_EQ(runs, 1);  // posted work waits for the event loop
  // The return value is the number of tasks that ran.
  EXPECT_EQ(window.RunPending(), 1);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quorin::editor
