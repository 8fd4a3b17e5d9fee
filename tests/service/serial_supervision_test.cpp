// The supervision thread over the serial link: it opens the port again when
// it is not open, every 10 s, on the service loop, and never runs TCP steps.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <filesystem>

#include "daemon_unit1.h"
#include "support/pseudo_terminal.h"
#include "support/scale_sim.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

// Runs the service loop (the service thread) until `done` holds or `limit` passes.
bool RunLoopUntil(asio::io_context& loop, const std::function<bool()>& done,
                  std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    loop.run_for(20ms);
  }
  return done();
}

TEST(SerialSupervisionTest, PortMissingAtTheStartIsOpenedOnceItAppears) {
  test::TestFolder folder;
  test::PseudoTerminal scale;
  const auto port = folder / "ttyScale";  // appears later, as a link to the pty
  test::WriteWholeFile(folder / "vaga.ini",
                       "[Nastavitve]\r\nPisiLog=1\r\n[Povezava]\r\ncomname=" + port.string() +
                           "\r\nbaudrate=9600\r\ndatabits=8\r\nflowcontrol=None\r\n"
                           "parity=None\r\nstopbits=1\r\n");
  test::CapturedLog log;
  SystemClock clock;
  TDaemon1 daemon(folder.Path(), log, clock);
  asio::io_context& loop = daemon.Loop();
  // The service's loop always has work (its stop signals); so does this one.
  const auto work = asio::make_work_guard(loop);
  asio::post(loop, [&] { daemon.DataModuleStart(); });
  const auto runUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return RunLoopUntil(loop, done, limit);
  };
  const std::string failed = "Napaka pri odpiranju COMa, 1s pavze";
  ASSERT_TRUE(runUntil([&] { return log.Count(failed) == 1; }, 5s));
  ASSERT_TRUE(daemon.SerialSupervision().Active());
  const auto passesBefore = daemon.SerialSupervision().Passes();

  // Missing for 11 s more: one more attempt, about 10 s after the start.
  runUntil([] { return false; }, 11s);
  EXPECT_EQ(log.Count(failed), 2u);
  const auto passes = daemon.SerialSupervision().Passes() - passesBefore;
  EXPECT_GE(passes, 20u);   // idle passes about every 100 ms ...
  EXPECT_LE(passes, 250u);  // ... not a spinning loop
  EXPECT_EQ(log.CountStartingWith("TCP "), 0u);

  std::filesystem::create_symlink(scale.SlavePath(), port);
  ASSERT_TRUE(runUntil([&] { return daemon.SerialPortOpen(); }, 12s))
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
  TDaemon1 daemon(folder.Path(), log, clock);
  asio::io_context& loop = daemon.Loop();
  // The service's loop always has work (its stop signals); so does this one.
  const auto work = asio::make_work_guard(loop);
  asio::post(loop, [&] { daemon.DataModuleStart(); });
  const auto runUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return RunLoopUntil(loop, done, limit);
  };
  ASSERT_TRUE(runUntil([&] { return daemon.SerialPortOpen(); }, 5s));
  scale->CloseMaster();  // the adapter is unplugged
  ASSERT_TRUE(runUntil([&] { return !daemon.SerialPortOpen(); }, 5s));
  // A new device under the same name.
  scale = std::make_unique<test::PseudoTerminal>();
  std::filesystem::remove(port);
  std::filesystem::create_symlink(scale->SlavePath(), port);
  ASSERT_TRUE(runUntil([&] { return daemon.SerialPortOpen(); }, 12s))
      << ::testing::PrintToString(log.Texts());
  scale->Send("7;kg\r\n");
  EXPECT_TRUE(runUntil([&] { return log.Count("RS232: 7;kg") == 1; }, 3s));
  EXPECT_EQ(scale->Receive(), "OK");
  EXPECT_EQ(log.CountStartingWith("TCP "), 0u);
}

}  // namespace
}  // namespace quorin
