/*
 * Tests a ThreadComponent, which calls its OnRun handler again and again on a thread of its own
 * from Activate until it is stopped. Deactivate requests the stop and Join waits for the pass in
 * progress; Close and destruction also end the thread. An exception from a pass goes to
 * OnException on that same thread and ends the run. The handlers share atomics with the test,
 * which polls them through WaitUntil.
 */
#include "quorin/thread_component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/scale_sim.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Counts passes that run at the same time; more than one is a fault.
struct OverlapProbe {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void Enter() {
    const int now = ++inside;
    int seen = most.load();
    // A failed exchange loads the current maximum into seen, so the loop goes on just while now is
    // still higher. Threads that report 2 and 3 together leave 3.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --inside; }
};

TEST(ThreadComponentTest, RunsPassesUntilDeactivatedAndFinishesThePassInProgress) {
  ThreadComponent thread("probe");
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  thread.SetOnRun([&](std::stop_token) {
    ++started;
    // The token is ignored, so a stop arriving during the sleep must let the pass run on;
    // otherwise started would end one above finished.
    std::this_thread::sleep_for(50ms);  // work without a stop check
    ++finished;
  });
  EXPECT_FALSE(thread.Active());
  thread.Activate();
  EXPECT_TRUE(thread.Active());
  ASSERT_TRUE(WaitUntil([&] { return finished >= 3; }, 5000ms));
  thread.Deactivate();
  EXPECT_FALSE(thread.Active());
  thread.Join();
  EXPECT_EQ(started.load(), finished.load());
  const int passes = finished;
  // Long enough for about two more passes of 50 ms if the thread were still running.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(finished.load(), passes);
}

TEST(ThreadComponentTest, AnErrorEndsTheThreadAndCanBeFollowedByANewOne) {
  ThreadComponent thread;
  std::atomic<int> passes{0};
  std::atomic<std::thread::id> handlerThread{};
  std::atomic<std::thread::id> passThread{};
  // A plain string is enough: the handler writes it before raising errors, and the test reads it
  // after seeing errors at 1.
  std::string message;
  std::atomic<int> errors{0};
  thread.SetOnRun([&](std::stop_token) {
    passThread = std::this_thread::get_id();
    // Just the second pass throws, so after the restart the count runs on from 3 to 10.
    if (++passes == 2) {
      throw std::runtime_error("Max line length exceeded.");
    }
  });
  thread.SetOnException([&](const std::exception& e) {
    handlerThread = std::this_thread::get_id();
    message = e.what();
    ++errors;
  });
  thread.Activate();
  ASSERT_TRUE(WaitUntil([&] { return !thread.Active(); }, 5000ms));
  // A separate wait, because an inactive thread does not yet show that the handler has finished.
  ASSERT_TRUE(WaitUntil([&] { return errors == 1; }, 5000ms));
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(message, "Max line length exceeded.");
  EXPECT_EQ(handlerThread.load(), passThread.load());
  EXPECT_NE(handlerThread.load(), std::this_thread::get_id());

  thread.Activate();
  EXPECT_TRUE(WaitUntil([&] { return passes >= 10; }, 5000ms));
  // The handlers use locals declared after thread, which are destroyed before it, so the thread
  // has to end here.
  thread.Close();
}

TEST(ThreadComponentTest, PassesNeverOverlap) {
  ThreadComponent thread;
  OverlapProbe probe;
  std::atomic<int> passes{0};
  thread.SetOnRun([&](std::stop_token) {
    probe.Enter();
    std::this_thread::sleep_for(20ms);
    ++passes;
    probe.Leave();
  });
  // Activations from several threads at once, and reactivations while the
  // previous thread is still in its last pass.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        thread.Activate();
        std::this_thread::sleep_for(3ms);
        // Stops come at k = 0, 3, up to 18, about 3 ms after an Activate, while a pass lasts 20
        // ms. The next Activate can therefore meet a thread still in its last pass.
        if (k % 3 == 0) {
          thread.Deactivate();
        }
      }
    });
  }
  for (auto& c : callers) {
    c.join();
  }
  // The callers may have left the component stopped, so it is started once more to reach five
  // passes.
  thread.Activate();
  ASSERT_TRUE(WaitUntil([&] { return passes >= 5; }, 5000ms));
  thread.Close();
  EXPECT_EQ(probe.most.load(), 1);
}

TEST(ThreadComponentTest, DeactivateEndsAWaitAtOnce) {
  ThreadComponent thread;
  std::atomic<bool> woke{false};
  std::atomic<bool> stoppedEarly{false};
  thread.SetOnRun([&](std::stop_token stop) {
    // SleepFor returns false when a stop cuts it short. At 600 s the wait cannot run out within
    // the 5 s limit below.
    stoppedEarly = !SleepFor(stop, 600s);
    woke = true;
  });
  thread.Activate();
  std::this_thread::sleep_for(50ms);
  thread.Deactivate();
  ASSERT_TRUE(WaitUntil([&] { return woke.load(); }, 5000ms));
  EXPECT_TRUE(stoppedEarly);
  thread.Join();
}

TEST(ThreadComponentTest, CloseAndDestructionJoinAndRefuseRestarts) {
  // The handlers hold the counter through a shared_ptr, so it can still be read after the
  // component is gone.
  auto passes = std::make_shared<std::atomic<int>>(0);
  {
    ThreadComponent thread;
    thread.SetOnRun([passes](std::stop_token stop) {
      ++*passes;
      SleepFor(stop, 5ms);
    });
    thread.Activate();
    ASSERT_TRUE(WaitUntil([&] { return *passes >= 2; }, 5000ms));
  }  // destroyed while active: joins
  const int after = *passes;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes->load(), after);

  ThreadComponent closed;
  closed.SetOnRun([passes](std::stop_token stop) {
    ++*passes;
    SleepFor(stop, 5ms);
  });
  closed.Close();
  closed.Activate();
  EXPECT_FALSE(closed.Active());
}

}  // namespace
}  // namespace quorin
