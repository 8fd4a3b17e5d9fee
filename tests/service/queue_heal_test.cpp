// End-to-end runs of the built service against what users and operators do
// to its queue folder: the folder deleted while records wait, a second
// service started in the same folder, damaged bytes in the middle of the
// queue file. Afterwards every weighing that was read is stored once, in
// order (or, for the damaged bytes, all but the one entry they hit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/switched_log.h"
#include "record_queue.h"
#include "support/scale_sim.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::Contains;
using test::Drained;
using test::NativeFiles;
using test::Received;
using test::ScaleSim;
using test::ServiceRun;
using test::ShellQuote;
using test::Status;
using test::StoredMarks;
using test::TestFolder;
using test::Waiting;
using test::WaitUntil;
using test::WriteWholeFile;
using ::testing::HasSubstr;

// The folder is deleted while records wait for a locked workbook: the
// service makes it again at once with the waiting records, every later
// weighing goes in too, and --status still finds the service.
TEST(QueueHeal, TheQueueFolderDeletedWhileRecordsWaitIsMadeAgainWithThem) {
  TestFolder folder;
  const auto workbook = folder / "tehtanja.csv";
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "50"});
  WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale->Port(), workbook));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(workbook); }, 20s));
  {
    const auto held = NativeFiles().Lock(LockFileFor(workbook), 5s);
    ASSERT_TRUE(WaitUntil([&] { return Waiting(run) >= 20; }, 60s)) << Status(run);
    std::filesystem::remove_all(folder / "vrsta");
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(run.LogTexts(), "Vrsta: mapa ali datoteka vrste izginila"); }, 10s))
        << ::testing::PrintToString(run.LogTexts());
    EXPECT_TRUE(std::filesystem::exists(folder / "vrsta" / RecordQueue::kFileName));
    ASSERT_TRUE(WaitUntil([&] { return Waiting(run) >= 30; }, 20s)) << Status(run);
    EXPECT_THAT(Status(run), HasSubstr("V vrsti čaka: "));
  }
  std::this_thread::sleep_for(500ms);
  scale.reset();  // the scale stops sending
  ASSERT_TRUE(Drained(run, 90s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const std::vector<int> received = Received(run.LogTexts());
  ASSERT_GE(received.size(), 30u);
  EXPECT_EQ(StoredMarks(workbook), received);
}

// A second service in the same folder refuses to start, says why and ends
// with a non-zero status; the first goes on and loses nothing.
TEST(QueueHeal, ASecondServiceInTheSameFolderRefusesToStart) {
  TestFolder folder;
  const auto workbook = folder / "tehtanja.csv";
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "50"});
  WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale->Port(), workbook));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return Received(run.LogTexts()).size() >= 5; }, 20s));

  const test::CommandResult second = test::RunCommand(
      "timeout -s KILL 20 " + ShellQuote(run.Executable().string()) + " --run 2>&1");
  EXPECT_NE(second.status, 0) << second.output;
  EXPECT_NE(second.status, -1) << "the second service did not end by itself: " << second.output;
  EXPECT_THAT(second.output, HasSubstr("Vrsta je v uporabi pri drugem procesu"));
  EXPECT_TRUE(Contains(run.LogTexts(), "Vrsta je v uporabi pri drugem procesu"));
  EXPECT_TRUE(run.Running());

  std::this_thread::sleep_for(500ms);
  scale.reset();
  ASSERT_TRUE(Drained(run, 60s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  const std::vector<int> received = Received(run.LogTexts());
  EXPECT_EQ(StoredMarks(workbook), received);
}

// The queue cannot be opened at the start (a file stands where its folder
// belongs): nothing goes past it. The records wait in memory, unanswered
// (they are not on the disk yet), and go into the queue, in order, once the
// opening, tried again every 2 s, succeeds; then they are stored.
TEST(QueueHeal, AQueueThatCannotBeOpenedIsTriedAgainWithTheRecordsHeldInMemory) {
  TestFolder folder;
  const auto workbook = folder / "tehtanja.csv";
  const auto replies = folder / "odgovori.txt";
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "50",
                                              "--replies", replies.string()});
  const std::string link = test::OutageLinkIni(scale->Port());
  WriteWholeFile(folder / "vaga.ini",
                 link + "odgovor=OK\r\n" +
                     test::OutageWorkbookIni(scale->Port(), workbook).substr(link.size()));
  WriteWholeFile(folder / "vrsta", "to ni mapa");
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return Received(run.LogTexts()).size() >= 10; }, 20s));
  EXPECT_TRUE(Contains(run.LogTexts(), "Vrsta ni na voljo, zapisi čakajo v pomnilniku"));
  EXPECT_FALSE(std::filesystem::exists(workbook));  // never past the queue
  EXPECT_EQ(test::ReadWholeFile(replies), "");      // not answered: not on the disk
  std::filesystem::remove(folder / "vrsta");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Contains(run.LogTexts(), "Vrsta spet na voljo, iz pomnilnika vpisanih zapisov: ");
      },
      10s))
      << ::testing::PrintToString(run.LogTexts());
  ASSERT_TRUE(WaitUntil([&] { return test::ReadWholeFile(replies).size() >= 8; }, 10s));
  std::this_thread::sleep_for(300ms);
  scale.reset();
  ASSERT_TRUE(Drained(run, 60s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  const std::vector<int> received = Received(run.LogTexts());
  EXPECT_EQ(StoredMarks(workbook), received);
}

// Four bytes damaged in the middle of a queue file with 45 records waiting:
// the opening skips only the entry they hit, keeps the damaged bytes, logs
// what it skipped, and every intact record behind them is stored.
struct DamageCase {
  const char* name;
  std::size_t offsetInEntry;  // where in the damaged entry the four bytes are
};

class QueueDamagedMiddle : public ::testing::TestWithParam<DamageCase> {};

TEST_P(QueueDamagedMiddle, OnlyTheDamagedEntryIsSkippedAndEveryIntactOneBehindItIsStored) {
  TestFolder folder;
  const auto workbook = folder / "tehtanja.csv";
  WriteWholeFile(folder / "vaga.ini", "[Cilj]\r\ntip=datoteka\r\n[Shranjevanje]\r\ndatoteka=" +
                                          workbook.string() + "\r\n" + test::kOutageFields);
  const FixedClock clock({2024, 3, 5, 14, 7, 9});
  constexpr int kRecords = 45;
  constexpr int kDamaged = 3;         // 1-based: the third record
  std::vector<std::uint64_t> starts;  // of each record's entry
  const auto file = folder / "vrsta" / RecordQueue::kFileName;
  {
    RecordQueue queue(NativeFiles(), folder / "vrsta", clock);
    Settings settings;
    settings.fieldKind[1] = "Datum in ura";
    settings.fieldName[1] = "Cas";
    settings.fieldKind[2] = "P01Stevilo";
    settings.fieldName[2] = "Teza";
    settings.fieldKind[3] = "P02Tekst";
    settings.fieldName[3] = "Enota";
    settings.fieldKind[4] = "P03Tekst";
    settings.fieldName[4] = "Oznaka";
    for (int n = 1; n <= kRecords; ++n) {
      OutputRecord record;
      ConfigureRecord(record, settings);
      PrepareRecord(record, clock, SwitchedLog());
      StoreSlotValue(record, 1, std::to_string(n) + ".5", SwitchedLog());
      StoreSlotValue(record, 2, "kg", SwitchedLog());
      StoreSlotValue(record, 3, "A" + std::to_string(n), SwitchedLog());
      starts.push_back(std::filesystem::file_size(file));
      std::string why;
      ASSERT_EQ(queue.Add(record, clock.Now(), why), RecordQueue::AddResult::Added) << why;
    }
  }
  std::string bytes = test::ReadWholeFile(file);
  const std::size_t at = starts[kDamaged - 1] + GetParam().offsetInEntry;
  for (std::size_t i = at; i < at + 4; ++i) {
    bytes[i] = static_cast<char>(~bytes[i]);
  }
  WriteWholeFile(file, bytes);

  WriteWholeFile(folder / "nic.txt", "");
  ServiceRun run(folder.Path());
  run.Start({"--replay", (folder / "nic.txt").string()});
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  const std::vector<std::string> log = run.LogTexts();
  const std::size_t entryBytes = starts[kDamaged] - starts[kDamaged - 1];
  EXPECT_TRUE(Contains(log, "Vrsta: poškodovan del preskočen (" + std::to_string(entryBytes) +
                                " bajtov, izgubljenih zapisov: 1, za njim ohranjenih: " +
                                std::to_string(kRecords - kDamaged) + "), shranjen v "))
      << ::testing::PrintToString(log);
  std::vector<int> expected;
  for (int n = 1; n <= kRecords; ++n) {
    if (n != kDamaged) {
      expected.push_back(n);
    }
  }
  EXPECT_EQ(StoredMarks(workbook), expected);
  // The damaged bytes are kept for the operator.
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "vrsta")) {
    if (entry.path().filename().string().starts_with("odrezano_")) {
      kept = test::ReadWholeFile(entry.path()) == bytes.substr(starts[kDamaged - 1], entryBytes);
    }
  }
  EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(Places, QueueDamagedMiddle,
                         ::testing::Values(DamageCase{"Payload", 40}, DamageCase{"Magic", 0}),
                         [](const auto& place) { return std::string(place.param.name); });

}  // namespace
}  // namespace quorin
