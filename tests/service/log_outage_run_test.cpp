// The built service while its daily log cannot be written: the weighings
// are stored all the same, and the outage and the recovery are each told
// once on standard error, however many parts (the link, the store worker,
// the stores) met the failing log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/scale_sim.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(LogOutageRun, TheOutageAndTheRecoveryAreEachReportedOnceAndEveryWeighingIsStored) {
  constexpr int kWeighings = 20;
  test::TestFolder folder;
  const auto workbook = folder / "tehtanja.txt";
  // The lines come once the log is made unwritable (after the start).
  test::ScaleSim scale({"--line", "{n}.5;kg;A{n}", "--interval-ms", "20", "--count",
                        std::to_string(kWeighings), "--initial-delay-ms", "1500"});
  test::WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale.Port(), workbook));
  test::ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();

  // A file where the log folder was: no entry can be written.
  const auto logFolder = folder / "log";
  const auto keptLog = folder / "log.kept";
  std::filesystem::rename(logFolder, keptLog);
  test::WriteWholeFile(logFolder, "");

  // Every weighing is read, answered, logged (in vain) and stored.
  ASSERT_TRUE(
      test::WaitUntil([&] { return test::ReadBackRows(workbook).size() == kWeighings + 1u; }, 30s))
      << run.Output();
  // The last row is on the disk a moment before the worker is done with it
  // (its "Shranjeno" line, in vain, and the queue's mark): the queue empty,
  // nothing is left to log but the stop.
  ASSERT_TRUE(test::Drained(run, 30s)) << test::Status(run);
  // The log back; the stop's line is the first to reach it.
  std::filesystem::remove(logFolder);
  std::filesystem::rename(keptLog, logFolder);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const std::string output = run.Output();
  EXPECT_EQ(Occurrences(output, "Dnevnika ni mogoče pisati"), 1u) << output;
  EXPECT_EQ(Occurrences(output, "Dnevnik se spet piše"), 1u) << output;
  const auto log = run.LogTexts();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Stop");
  EXPECT_FALSE(test::Contains(log, "T TCP: 1.5;kg;A1")) << "written while the log was away";
}

}  // namespace
}  // namespace quorin
