// The service as systemd sees it, end to end: the built service started
// with NOTIFY_SOCKET on a datagram socket of the test's own (as systemd
// starts a Type=notify unit), the scale simulator sending a weighing every
// 100 ms into a workbook that another program then holds locked for a
// while. READY=1 comes once the service has started; the STATUS= line
// follows the queue (records waiting, the store failing, all stored again)
// and says what --status says; STOPPING=1 comes at the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quorin/file_system.h"
#include "support/scale_sim.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool IsStatus(const std::string& message) {
  return message.starts_with("STATUS=");
}

// The last store error as --status prints it.
std::string LastErrorShown(const test::ServiceRun& run) {
  static const std::regex line(
      "Zadnja napaka shranjevanja: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d (.*) "
      "\\(shranjevanje še ne uspe\\)");
  std::smatch match;
  const std::string status = test::Status(run);
  return std::regex_search(status, match, line) ? std::string(match[1]) : std::string();
}

TEST(ServiceNotify, ReadyThenStatusLinesThatFollowTheQueueThroughAStoreOutage) {
  test::TestFolder folder;
  const auto workbook = folder / "tehtanja.xlsx";
  std::optional<test::ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "100"});
  test::WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale->Port(), workbook));
  test::ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  const std::string link = "STATUS=TCP 127.0.0.1:" + std::to_string(scale->Port()) + " povezan";

  // Connected and storing: the link and the count (on a busy machine a few
  // records may be on their way through the queue), no failure.
  const std::regex storing(link + "; shranjenih [1-9]\\d*(; v vrsti \\d+ od [^;]+)?");
  ASSERT_TRUE(
      run.WaitNotification([&](const std::string& m) { return std::regex_match(m, storing); }, 30s))
      << ::testing::PrintToString(run.Notifications());

  std::string failingLine;
  {
    const auto held = quorin::test::NativeFiles().Lock(LockFileFor(workbook), 5s);
    // Records waiting behind the failing store: how many, since when, why.
    const std::regex failing(link +
                             "; shranjenih \\d+; v vrsti ([1-9]\\d*) od "
                             "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d; "
                             "shranjevanje ne uspe: (.+)");
    std::smatch match;
    const auto line = run.WaitNotification(
        [&](const std::string& m) {
          return std::regex_match(m, match, failing) && std::stoi(match[1]) >= 10;
        },
        60s);
    ASSERT_TRUE(line) << ::testing::PrintToString(run.Notifications());
    failingLine = *line;
    ASSERT_TRUE(std::regex_match(failingLine, match, failing));
    EXPECT_EQ(std::string(match[2]), LastErrorShown(run)) << test::Status(run);
  }

  // The lock let go: the queue drains and the line says so.
  std::optional<std::string> recovered;
  std::this_thread::sleep_for(500ms);
  scale.reset();  // the scale stops sending
  recovered = run.WaitNotification(
      [&](const std::string& m) {
        return IsStatus(m) && m.find("; v vrsti ") == std::string::npos &&
               m.find("ne uspe") == std::string::npos && m.find("shranjenih ") != std::string::npos;
      },
      120s);
  ASSERT_TRUE(recovered) << ::testing::PrintToString(run.Notifications());
  EXPECT_EQ(test::Waiting(run), 0) << test::Status(run);

  run.Signal(SIGTERM);
  EXPECT_TRUE(run.WaitNotification([](const std::string& m) { return m == "STOPPING=1"; }, 20s))
      << ::testing::PrintToString(run.Notifications());
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  // Every message is one assignment on one line, as sd_notify wants them.
  const std::vector<std::string> all = run.Notifications();
  for (const std::string& message : all) {
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  // READY=1 once, before the failure was reported.
  EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1);
  const auto ready = std::find(all.begin(), all.end(), "READY=1");
  const auto failed = std::find(all.begin(), all.end(), failingLine);
  EXPECT_LT(ready, failed);
}

// A manager that does not read its notify socket (busy, hung): the
// socket's queue fills after ten datagrams, and a service that waited for
// room would neither write its status nor run its stop.
TEST(ServiceNotify, ANotifySocketNobodyReadsNeitherFreezesTheStatusNorHoldsTheStop) {
  test::TestFolder folder;
  std::optional<test::ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "200"});
  test::WriteWholeFile(folder / "vaga.ini",
                       test::OutageWorkbookIni(scale->Port(), folder / "tehtanja.csv"));
  test::ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  // A STATUS= line every 2 s, none read: the queue is full after 20 s.
  std::this_thread::sleep_for(28s);
  const test::CommandResult status =
      test::RunCommand(test::ShellQuote(run.Executable().string()) + " --status");
  EXPECT_EQ(status.status, 0) << status.output;
  const std::regex age("\\(pred (\\d+) s\\)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(status.output, match, age)) << status.output;
  EXPECT_LE(std::stoi(match[1]), 5) << status.output;
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
}

}  // namespace
}  // namespace quorin
