// The supervision thread over the serial link: it opens the port again when
// it is not open, every heartbeatAge (10 s; 1.5 s here), on the service loop,
// and never runs TCP steps.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "daemon_unit1.h"
#include "support/pseudo_terminal.h"
#include "support/scale_sim.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

// Runs the service loop (the service thread) until `done` holds or `limit` passes.
bool RunLoopUntil(asio::io_context& loop, const std::function<bool()>& done,
                  std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    loop.run_for(20ms);
  }
  return done();
}

DaemonSeams ShortTimings() {
  DaemonSeams seams;
  seams.timings.heartbeatAge = 1500ms;
  seams.timings.idleSupervisionWait = 10ms;
  return seams;
}

TEST(SerialSupervisionTest, PortMissingAtTheStartIsOpenedOnceItAppears) {
  test::TestFolder folder;
  test::PseudoTerminal scale;
  const auto port = folder / "ttyScale";  // appears later, as a link to the pty
  test::VagaIni().LogOn().SerialLink(port.string()).WriteTo(folder / "vaga.ini");
  test::CapturedLog log;
  SystemClock clock;
  TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock, ShortTimings());
  asio::io_context& loop = daemon.Loop();
  // The service's loop always has work (its stop signals); so does this one.
  const auto work = asio::make_work_guard(loop);
  asio::post(loop, [&] { daemon.DataModuleStart(); });
  const auto runUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return RunLoopUntil(loop, done, limit);
  };
  const std::string failed = "Napaka pri odpiranju COMa, 1s pavze";
  std::mutex failedAtMutex;
  std::vector<std::chrono::steady_clock::time_point> failedAt;
  log.OnEntry([&](std::string_view text) {
    if (text == failed) {
      const std::lock_guard lock(failedAtMutex);
      failedAt.push_back(std::chrono::steady_clock::now());
    }
  });
  ASSERT_TRUE(runUntil([&] { return log.Count(failed) == 1; }, 5s));
  ASSERT_TRUE(daemon.SerialSupervision().Active());
  const auto passesBefore = daemon.SerialSupervision().Passes();

  // Still missing: one more attempt, no sooner than 1.5 s after the first.
  ASSERT_TRUE(runUntil([&] { return log.Count(failed) == 2; }, 5000ms));
  {
    const std::lock_guard lock(failedAtMutex);
    ASSERT_EQ(failedAt.size(), 2u);
    EXPECT_GE(failedAt[1] - failedAt[0], 1400ms);
  }
  const auto passes = daemon.SerialSupervision().Passes() - passesBefore;
  EXPECT_GE(passes, 20u);   // idle passes about every 10 ms ...
  EXPECT_LE(passes, 800u);  // ... not a spinning loop
  EXPECT_EQ(log.CountStartingWith("TCP "), 0u);

  std::filesystem::create_symlink(scale.SlavePath(), port);
  ASSERT_TRUE(runUntil([&] { return daemon.SerialPortOpen(); }, 5s))
      << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(log.Count(port.string() + " odprt"), 1u);
  scale.Send("12.5;kg\r\n");
  EXPECT_TRUE(runUntil([&] { return log.Count("RS232: 12.5;kg") == 1; }, 3s));
  EXPECT_EQ(log.Count(failed), 2u);
  EXPECT_EQ(log.CountStartingWith("TCP "), 0u);
}

TEST(SerialSupervisionTest, LostDeviceIsOpenedAgain) {
  test::TestFolder folder;
  auto scale = std::make_unique<test::PseudoTerminal>();
  const auto port = folder / "ttyScale";
  std::filesystem::create_symlink(scale->SlavePath(), port);
  test::WriteWholeFile(folder / "vaga.ini", "[Nastavitve]\r\nPisiLog=1\r\n[Povezava]\r\ncomname=" +
                                                port.string() + "\r\nodgovor=OK\r\n");
  test::CapturedLog log;
  SystemClock clock;
  TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock, ShortTimings());
  asio::io_context& loop = daemon.Loop();
  // The service's loop always has work (its stop signals); so does this one.
  const auto work = asio::make_work_guard(loop);
  asio::post(loop, [&] { daemon.DataModuleStart(); });
  const auto runUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return RunLoopUntil(loop, done, limit);
  };
  ASSERT_TRUE(runUntil([&] { return daemon.SerialPortOpen(); }, 5s));
  scale->CloseMaster();  // the adapter is unplugged
  ASSERT_TRUE(runUntil([&] { return !daemon.SerialPortOpen(); }, 5s));
  // A new device under the same name.
  scale = std::make_unique<test::PseudoTerminal>();
  std::filesystem::remove(port);
  std::filesystem::create_symlink(scale->SlavePath(), port);
  ASSERT_TRUE(runUntil([&] { return daemon.SerialPortOpen(); }, 5s))
      << ::testing::PrintToString(log.Texts());
  scale->Send("7;kg\r\n");
  EXPECT_TRUE(runUntil([&] { return log.Count("RS232: 7;kg") == 1; }, 3s));
  EXPECT_EQ(scale->Receive(), "OK");
  EXPECT_EQ(log.CountStartingWith("TCP "), 0u);
}

// A log write that fails while the supervision opens the port again (the
// log folder unwritable for a moment) once ended the supervision and left the
// port open but never read: the 25 weighings after it were lost.
TEST(SerialSupervisionTest, FailedLogWriteDuringAReopenLosesNothing) {
  test::TestFolder folder;
  auto scale = std::make_unique<test::PseudoTerminal>();
  const auto port = folder / "ttyScale";
  std::filesystem::create_symlink(scale->SlavePath(), port);
  // A target that stores nothing: only the reading is looked at.
  test::WriteWholeFile(folder / "vaga.ini",
                       "[Nastavitve]\r\nPisiLog=1\r\n[Cilj]\r\ntip=brez\r\n"
                       "[Povezava]\r\ncomname=" +
                           port.string() + "\r\n");
  test::CapturedLog log;
  std::atomic<bool> armed{false};
  std::atomic<bool> failed{false};
  log.OnEntry([&](std::string_view entry) {
    if (armed && entry == port.string() + " odprt" && !failed.exchange(true)) {
      throw LogError("Ne morem odpreti datoteke log: Read-only file system");
    }
  });
  SystemClock clock;
  TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock);
  asio::io_context& loop = daemon.Loop();
  const auto work = asio::make_work_guard(loop);
  asio::post(loop, [&] { daemon.DataModuleStart(); });
  const auto runUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return RunLoopUntil(loop, done, limit);
  };
  ASSERT_TRUE(runUntil([&] { return daemon.SerialPortOpen(); }, 5s));
  scale->CloseMaster();
  ASSERT_TRUE(runUntil([&] { return !daemon.SerialPortOpen(); }, 5s));
  armed = true;
  scale = std::make_unique<test::PseudoTerminal>();
  std::filesystem::remove(port);
  std::filesystem::create_symlink(scale->SlavePath(), port);
  ASSERT_TRUE(runUntil([&] { return failed.load() && daemon.SerialPortOpen(); }, 12s))
      << ::testing::PrintToString(log.Texts());
  for (int i = 1; i <= 25; ++i) {
    scale->Send(std::to_string(i) + ";kg\r\n");
  }
  EXPECT_TRUE(runUntil([&] { return log.CountStartingWith("RS232: ") >= 25; }, 5s))
      << ::testing::PrintToString(log.Texts());
  for (int i = 1; i <= 25; ++i) {
    EXPECT_EQ(log.Count("RS232: " + std::to_string(i) + ";kg"), 1u) << i;
  }
  EXPECT_TRUE(daemon.SerialSupervision().Active());
}

}  // namespace
}  // namespace quorin
