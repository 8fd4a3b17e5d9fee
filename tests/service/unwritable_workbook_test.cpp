// End-to-end runs of the built service while the workbook cannot be
// written: its file system full, the workbook or its folder read-only (the
// tests run as root, which ignores permission bits, so a read-only mount
// stands in), and the queue's own folder on a full file system. Each file
// system is a scratch tmpfs or bind mount in a mount namespace of the test
// process's own. The scale simulator sends one weighing every 100 ms; the
// workbook is read back by openpyxl and Python's csv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorin/workbook_store.h"
#include "support/scale_sim.h"
#include "support/scratch_mount.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::ScaleSim;
using test::ScratchMount;
using test::ServiceRun;
using test::Status;
using test::TestFolder;
using test::WaitUntil;
using ::testing::HasSubstr;

#define QUORIN_REQUIRE_PRIVATE_MOUNTS()                                            \
  do {                                                                             \
    const std::string why = ::quorin::test::EnterPrivateMountNamespace();          \
    if (!why.empty()) {                                                            \
      GTEST_SKIP() << "a file system of the test's own is not available: " << why; \
    }                                                                              \
  } while (false)

std::vector<std::string> ScaleArguments() {
  return {"--line", "{n}.5;kg;A{n}", "--interval-ms", "100"};
}

// Starts the service on the scale at `port` into `workbook` and waits until
// it has stored a few weighings.
void StartStoring(ServiceRun& run, int port, const std::filesystem::path& workbook) {
  test::WriteWholeFile(run.Folder() / "vaga.ini", test::OutageWorkbookIni(port, workbook));
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return test::StoredSinceStart(run) >= 5; }, 30s)) << Status(run);
}

// The workbook holds every weighing the service read, except those in
// `refused`, once, in order, each with the time it was read; the reader
// takes the whole file.
void ExpectEveryWeighingOnce(const ServiceRun& run, const std::filesystem::path& workbook,
                             const std::set<int>& refused = {}) {
  const auto rows = test::ReadBackRows(workbook);
  ASSERT_GE(rows.size(), 2u) << "the workbook cannot be read back: " << workbook;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Cas", "Teza", "Enota", "Oznaka"}));
  const std::vector<std::string> log = run.LogTexts();
  const auto times = test::TimesLogged(log);
  std::vector<int> stored;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), 4u) << "row " << r << ": " << ::testing::PrintToString(rows[r]);
    const std::string& mark = rows[r][3];
    stored.push_back(std::stoi(mark.substr(1)));
    const auto logged = times.find(mark);
    ASSERT_NE(logged, times.end()) << mark;
    EXPECT_EQ(rows[r][0], logged->second) << mark << ": not the time it was read";
  }
  const std::vector<int> received = test::Received(log);
  test::ExpectEachStoredOnce(received, stored, refused);
  for (int n : refused) {
    EXPECT_FALSE(std::count(stored.begin(), stored.end(), n)) << "refused, yet stored: " << n;
  }
  EXPECT_EQ(stored.size() + refused.size(), received.size());
}

// Nothing is left beside the workbook but the workbook, its lock file and
// its journal, settled: no copy a failed append began, no journal of a
// change in doubt.
void ExpectNothingLeftBeside(const std::filesystem::path& workbook) {
  const std::set<std::string> expected{workbook.filename().string(),
                                       "." + workbook.filename().string() + ".lock",
                                       JournalPathOf(workbook).filename().string()};
  for (const auto& entry : std::filesystem::directory_iterator(workbook.parent_path())) {
    EXPECT_TRUE(expected.count(entry.path().filename().string()) == 1) << entry.path();
  }
  EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), workbook));
}

// Waits until records wait in the queue behind a failing store, as
// --status shows it.
bool RecordsWaitBehindAFailingStore(const ServiceRun& run) {
  return WaitUntil(
      [&] {
        return test::Waiting(run) >= 10 &&
               Status(run).find("(shranjevanje še ne uspe)") != std::string::npos;
      },
      60s);
}

// Lets the queue drain once the target can be written again, then stops
// the scale and the service.
void DrainAndStop(ServiceRun& run, std::optional<ScaleSim>& scale) {
  std::this_thread::sleep_for(1s);  // a few more weighings on the way back
  scale.reset();
  ASSERT_TRUE(test::Drained(run, 120s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  const std::vector<std::string> log = run.LogTexts();
  EXPECT_TRUE(test::Contains(log, "Shranjevanje ne uspe, zapisi čakajo v vrsti: "));
  EXPECT_TRUE(test::Contains(log, "Shranjevanje spet deluje, iz vrste shranjenih zapisov: "));
}

class WorkbookOnAFullDisk : public ::testing::TestWithParam<const char*> {};

// The workbook's file system fills up (the queue is elsewhere): the records
// wait, the store's error names the cause, and once there is room again
// every weighing is stored once, in order, with its own time.
TEST_P(WorkbookOnAFullDisk, RecordsWaitUntilThereIsRoomAndAreStoredOnceWithTheirOwnTime) {
  QUORIN_REQUIRE_PRIVATE_MOUNTS();
  TestFolder folder;
  ScratchMount disk(folder / "disk", 4u << 20);
  const auto workbook = disk / (std::string("tehtanja") + GetParam());
  std::optional<ScaleSim> scale(std::in_place, ScaleArguments());
  ServiceRun run(folder.Path());
  ASSERT_NO_FATAL_FAILURE(StartStoring(run, scale->Port(), workbook));

  disk.Fill();
  ASSERT_TRUE(RecordsWaitBehindAFailingStore(run)) << Status(run);
  EXPECT_THAT(Status(run), HasSubstr(std::strerror(ENOSPC))) << Status(run);
  std::filesystem::remove(disk / "polnilo");

  DrainAndStop(run, scale);
  ExpectEveryWeighingOnce(run, workbook);
  ExpectNothingLeftBeside(workbook);
}

INSTANTIATE_TEST_SUITE_P(Formats, WorkbookOnAFullDisk, ::testing::Values(".xlsx", ".csv"),
                         [](const auto& param) { return std::string(param.param + 1); });

struct UnwritableCase {
  const char* name;
  const char* extension;
  bool wholeFolder;  // the workbook's folder read-only, or only the file
};

class UnwritableWorkbook : public ::testing::TestWithParam<UnwritableCase> {};

// The workbook made unwritable for a while: the records wait and are stored
// later, once, in order, when it can be written again.
TEST_P(UnwritableWorkbook, RecordsWaitAndAreStoredOnceWhenItIsWritableAgain) {
  QUORIN_REQUIRE_PRIVATE_MOUNTS();
  const UnwritableCase& c = GetParam();
  TestFolder folder;
  ScratchMount disk(folder / "disk", 4u << 20);
  const auto workbook = disk / (std::string("tehtanja") + c.extension);
  std::optional<ScaleSim> scale(std::in_place, ScaleArguments());
  ServiceRun run(folder.Path());
  ASSERT_NO_FATAL_FAILURE(StartStoring(run, scale->Port(), workbook));

  std::optional<test::ReadOnlyFile> readOnlyFile;
  if (c.wholeFolder) {
    disk.SetReadOnly(true);
  } else {
    readOnlyFile.emplace(workbook);
  }
  ASSERT_TRUE(RecordsWaitBehindAFailingStore(run)) << Status(run);
  if (c.wholeFolder) {
    EXPECT_THAT(Status(run), HasSubstr(std::strerror(EROFS))) << Status(run);
    disk.SetReadOnly(false);
  } else {
    readOnlyFile.reset();
  }

  DrainAndStop(run, scale);
  ExpectEveryWeighingOnce(run, workbook);
  ExpectNothingLeftBeside(workbook);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableWorkbook,
                         ::testing::Values(UnwritableCase{"XlsxFile", ".xlsx", false},
                                           UnwritableCase{"TextFile", ".csv", false},
                                           UnwritableCase{"XlsxFolder", ".xlsx", true},
                                           UnwritableCase{"TextFolder", ".csv", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// The marks A<n> of the records the queue refused, from their log lines.
std::set<int> RefusedByTheQueue(const std::vector<std::string>& log) {
  static const std::regex line("Vrsta je polna, zapis zavrnjen: .*'kg','A(\\d+)'$");
  std::set<int> refused;
  std::smatch match;
  for (const std::string& text : log) {
    if (std::regex_match(text, match, line)) {
      refused.insert(std::stoi(match[1]));
    }
  }
  return refused;
}

// The queue's own folder on a file system that fills up: the queue never
// takes the last of it, so a record it cannot hold is refused with a log
// line that carries its values, and is never counted or reported stored;
// once there is room the weighings are queued and stored again.
TEST(QueueOnAFullDisk, ARecordTheQueueCannotHoldIsRefusedWithItsValuesAndNotReportedStored) {
  QUORIN_REQUIRE_PRIVATE_MOUNTS();
  TestFolder folder;
  // The queue keeps 64 MiB free on its disk.
  ScratchMount queueDisk(folder / "vrsta", 72u << 20);
  const auto workbook = folder / "tehtanja.csv";
  std::optional<ScaleSim> scale(std::in_place, ScaleArguments());
  ServiceRun run(folder.Path());
  ASSERT_NO_FATAL_FAILURE(StartStoring(run, scale->Port(), workbook));

  queueDisk.Fill();
  ASSERT_TRUE(WaitUntil([&] { return RefusedByTheQueue(run.LogTexts()).size() >= 10; }, 30s))
      << run.Output();
  // The status file cannot be written on the full disk; systemd's status
  // line says that weighings are being refused.
  const std::regex refusing(".*; zavrnjenih ([1-9]\\d*) \\(zadnji \\d\\d\\.\\d\\d\\.\\d{4} .*");
  EXPECT_TRUE(run.WaitNotification(
      [&](const std::string& m) { return std::regex_match(m, refusing); }, 10s))
      << ::testing::PrintToString(run.Notifications());
  // (The last status written before the disk filled, if any.)
  const int storedBeforeRoom = std::max(0, test::StoredSinceStart(run));
  std::filesystem::remove(queueDisk / "polnilo");
  // Queued and stored again. (Refusals may still be logged a moment after
  // this: the log can lag behind the queue on a busy machine; the end
  // checks that they stopped.)
  ASSERT_TRUE(WaitUntil([&] { return test::StoredSinceStart(run) >= storedBeforeRoom + 10; }, 60s))
      << Status(run);
  std::this_thread::sleep_for(1s);
  scale.reset();
  ASSERT_TRUE(test::Drained(run, 60s)) << Status(run);
  const int storedSinceStart = test::StoredSinceStart(run);
  const std::string status = Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const std::set<int> refused = RefusedByTheQueue(run.LogTexts());
  ExpectEveryWeighingOnce(run, workbook, refused);
  // The refusals ended once there was room: the last weighings are stored.
  const std::vector<int> marks = test::StoredMarks(workbook);
  ASSERT_FALSE(marks.empty());
  ASSERT_FALSE(refused.empty());
  EXPECT_LT(*refused.rbegin(), marks.back());
  EXPECT_EQ(static_cast<std::size_t>(storedSinceStart), test::ReadBackRows(workbook).size() - 1);
  EXPECT_THAT(status,
              HasSubstr("Zavrnjenih zapisov od zagona: " + std::to_string(refused.size()) + " "));
}

// A sheet that really is full (a row written in the sheet's last row):
// the records wait in the queue, and --status and systemd's status line say
// why, not only the log.
TEST(FullSheet, TheStatusSaysTheSheetIsFull) {
  TestFolder folder;
  const auto workbook = folder / "polno.xlsx";
  test::Python(folder,
               "import sys, openpyxl\n"
               "wb = openpyxl.Workbook()\n"
               "wb.active.append(['Cas', 'Teza', 'Enota', 'Oznaka'])\n"
               "wb.active.cell(row=1048576, column=1, value='zadnja')\n"
               "wb.save(sys.argv[1])\n",
               workbook);
  ScaleSim scale(ScaleArguments());
  ServiceRun run(folder.Path());
  test::WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale.Port(), workbook));
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  const std::string full = "list je poln (1048576 vrstic)";
  ASSERT_TRUE(run.WaitNotification(
      [&](const std::string& m) {
        return m.starts_with("STATUS=") && m.find("shranjevanje ne uspe") != std::string::npos &&
               m.find(full) != std::string::npos;
      },
      30s))
      << ::testing::PrintToString(run.Notifications());
  ASSERT_TRUE(WaitUntil([&] { return test::Waiting(run) >= 3; }, 30s)) << Status(run);
  EXPECT_THAT(Status(run), HasSubstr(full));
  EXPECT_EQ(test::StoredSinceStart(run), 0);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
}

}  // namespace
}  // namespace quorin
