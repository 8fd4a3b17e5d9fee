// Runs the built quorinservice from a folder of its own, as an operator would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "quorin/clock.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::TestFolder;
using Lines = std::vector<std::string>;

// Starts `--run`, waits for its readiness, sends SIGTERM and returns the
// exit status.
int RunAndStop(const TestFolder& folder) {
  test::ServiceRun run(folder.Path());
  run.Start();
  if (!run.WaitReady()) {
    // Both tests assert 0, so a service that never reports ready fails them here without being
    // sent a stop.
    return -1;
  }
  return run.Stop(SIGTERM);
}

Lines TodaysLog(const TestFolder& folder) {
  // The date is read at the call, so call this on the same day as the run it checks.
  const std::string name = "Log_" + FormatDateTime(SystemClock().Now(), "yyyy_mm_dd") + ".txt";
  return test::LogTexts(folder / "log" / name);
}

TEST(ServiceRunTest, LogSwitchOffLeavesTheFiveLines) {
  TestFolder folder;
  test::WriteWholeFile(folder / "vaga.ini",
                       "[Vaga]\r\ntip=Kern\r\n[Nastavitve]\r\nPisiLog=0\r\n"
                       "[SQL]\r\npass=NeverLogged\r\n");
  ASSERT_EQ(RunAndStop(folder), 0);
  // The whole list is compared, so one extra line, such as a logged setting, fails the test.
  EXPECT_EQ(TodaysLog(folder), (Lines{"Start", "ini: " + (folder / "vaga.ini").string(),
                                      "tipvage: Kern", "pisilog: False", "Stop"}));
}

TEST(ServiceRunTest, LogSwitchOnLogsTheSettingsButNeverThePassword) {
  TestFolder folder;
  // The section names differ in case from those in the test above, the baud rate is empty, and the
  // reply is quoted.
  test::WriteWholeFile(folder / "vaga.ini",
                       "[nastavitve]\r\nPisiLog=1\r\n[POVEZAVA]\r\ncomname=/dev/nowhere\r\n"
                       "baudrate=\r\nport=70000\r\nodgovor=\"ACK\"\r\n"
                       "[Cilj]\r\ntip=MySQL 5.6\r\n[SQL]\r\npass=NeverLogged\r\n");
  ASSERT_EQ(RunAndStop(folder), 0);
  const Lines log = TodaysLog(folder);
  // With three lines or more, the next-to-last line checked below is neither the first nor the
  // last.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "Start");
  EXPECT_EQ(log.back(), "Stop");
  EXPECT_EQ(log[log.size() - 2], "baudrate ni nastavljen. Abort.");
  // The raw text keeps the line ends, so matching ACK up to its CR LF shows that the quotes were
  // dropped.
  const std::string all = test::ReadWholeFile(
      folder / "log" / ("Log_" + FormatDateTime(SystemClock().Now(), "yyyy_mm_dd") + ".txt"));
  EXPECT_NE(all.find("Port: 70000"), std::string::npos);
  EXPECT_NE(all.find("odgovor: ACK\r\n"), std::string::npos);
  EXPECT_EQ(all.find("NeverLogged"), std::string::npos);
}

}  // namespace
}  // namespace quorin
