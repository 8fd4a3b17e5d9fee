// The built service stopped while its reader waits on a silent scale: the
// TCP read (3 s without data) holds the link, and neither the stop nor the
// status written at the stop waits for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "support/scale_sim.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(StopDuringRead, TheServiceEndsWithoutWaitingForTheReadInProgress) {
  test::TestFolder folder;
  // One weighing, then silence on an open connection: every read from then
  // on waits its whole time-out.
  test::ScaleSim scale({"--line", "{n}.5;kg;A{n}", "--interval-ms", "10", "--silent-after", "1"});
  test::WriteWholeFile(folder / "vaga.ini",
                       test::OutageWorkbookIni(scale.Port(), folder / "tehtanja.txt"));
  test::ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  // The reader logs the weighing and goes straight into the next read.
  ASSERT_TRUE(
      test::WaitUntil([&] { return test::Contains(run.LogTexts(), "T TCP: 1.5;kg;A1"); }, 20s))
      << run.Output();
  // The weighing stored (its answer went out before, so the reader is in
  // the next read, with most of its 3 s still to come): nothing but the
  // read is left for the stop to wait for.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& line : run.LogTexts()) {
          if (line.starts_with("Shranjeno: ")) {
            return true;
          }
        }
        return false;
      },
      20s))
      << run.Output();

  const auto asked = SteadyClock::now();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
  // Waiting for the read would take what is left of its 3 s; the stop
  // itself takes a few milliseconds (the bound leaves room for a loaded
  // machine and the sanitizers' builds).
  EXPECT_LT(took, 1000ms) << "the stop waited for the read";
  std::cout << "stop during a TCP read: " << took.count() << " ms from SIGTERM to the end\n";
  const auto log = run.LogTexts();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Stop");
  // The status written at the stop, without waiting for the link either;
  // its process has ended, so --status says the service does not run,
  // however fresh the file.
  const test::CommandResult status =
      test::RunCommand(test::ShellQuote(run.Executable().string()) + " --status");
  EXPECT_NE(
      status.output.find("Povezava: TCP 127.0.0.1:" + std::to_string(scale.Port()) + " povezan"),
      std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("ne teče več"), std::string::npos) << status.output;
  EXPECT_EQ(status.status, 3) << status.output;
}

}  // namespace
}  // namespace quorin
