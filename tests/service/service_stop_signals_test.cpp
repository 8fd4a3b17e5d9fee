// A stop asked for again while the service stops (an operator's second
// kill, a second Ctrl+C) changes nothing: the store in progress finishes,
// the threads are joined and the service ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scale_sim.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

class RepeatedStop : public ::testing::TestWithParam<int> {};

TEST_P(RepeatedStop, EndsTheServiceCleanlyWhileItStores) {
  test::TestFolder folder;
  const auto workbook = folder / "tehtanja.xlsx";
  test::ScaleSim scale({"--line", "{n}.5;kg;A{n}", "--interval-ms", "10"});
  test::WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale.Port(), workbook));
  test::ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  std::this_thread::sleep_for(1500ms);  // weighings arrive and are stored

  // The signal again and again until the process has ended.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (run.Running() && std::chrono::steady_clock::now() < deadline) {
    run.Signal(GetParam());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(run.Stop(SIGKILL, 1s), 0) << run.Output();
  const std::vector<std::string> log = run.LogTexts();
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("Stop")), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, RepeatedStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& signal) {
                           return std::string(signal.param == SIGTERM ? "sigterm" : "sigint");
                         });

}  // namespace
}  // namespace quorin
