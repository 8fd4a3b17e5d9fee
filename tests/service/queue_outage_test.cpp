// End-to-end runs of the built service through store outages: a MariaDB
// server stopped and killed under it, the service itself killed at random
// moments while records wait, a workbook locked by another program, a
// queue file with a damaged tail. Afterwards every weighing the service
// received is stored exactly once, in order, with its own time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/switched_log.h"
#include "record_queue.h"
#include "support/scale_sim.h"
#include "support/service/mysql_test_server.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::Contains;
using test::Drained;
using test::ExpectEachStoredOnce;
using test::NativeFiles;
using test::QueryRows;
using test::Received;
using test::RunCommand;
using test::ScaleSim;
using test::ServiceRun;
using test::ShellQuote;
using test::Status;
using test::TestFolder;
using test::TimesLogged;
using test::Waiting;
using test::WaitUntil;
using test::WriteWholeFile;
using ::testing::HasSubstr;

class QueueOutageMySql : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORIN_REQUIRE_MYSQL(test::MySqlServerFromEnvironment());
    own_ = std::make_unique<test::OwnMySqlServer>();
    test::RunSql(own_->Server(),
                 "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, Cas DATETIME,"
                 " Teza DECIMAL(10,2), Enota VARCHAR(10), Oznaka VARCHAR(20)) ENGINE=InnoDB");
  }
  std::string Ini(int port) const {
    const test::MySqlServer& s = own_->Server();
    return test::OutageLinkIni(port) + "[Cilj]\r\ntip=MySQL 5.6\r\n[SQL]\r\nhost=" + s.host +
           "\r\nport=" + s.port + "\r\nbaza=" + s.database + "\r\ntabela=t\r\nuser=" + s.user +
           "\r\npass=" + s.pass + "\r\n" + test::kOutageFields;
  }
  test::Rows Rows() { return QueryRows(own_->Server(), "SELECT Oznaka, Cas FROM t ORDER BY id"); }
  void KillServer() {
    const pid_t pid = std::stoi(test::ReadWholeFile(own_->Server().dir + "/mysqld.pid"));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, 10s));
  }

  std::unique_ptr<test::OwnMySqlServer> own_;
};

// The server stopped, then killed, then the service killed while records
// wait and started again: nothing read is lost, nothing stored twice.
TEST_F(QueueOutageMySql, StoppedAndKilledServerAndAKilledServiceLoseNothingAndStoreOnce) {
  TestFolder folder;
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "100"});
  WriteWholeFile(folder / "vaga.ini", Ini(scale->Port()));
  std::set<int> mayBeMissing;
  {
    ServiceRun run(folder.Path());
    run.Start();
    ASSERT_TRUE(run.WaitReady()) << run.Output();
    ASSERT_TRUE(WaitUntil([&] { return Rows().size() >= 5; }, 20s)) << run.Output();

    own_->Stop();  // a stopped server
    ASSERT_TRUE(WaitUntil([&] { return Waiting(run) >= 10; }, 20s)) << Status(run);
    EXPECT_THAT(Status(run), HasSubstr("shranjevanje še ne uspe")) << Status(run);
    own_->Start();
    ASSERT_TRUE(Drained(run, 90s)) << Status(run);

    KillServer();  // a server that dies
    ASSERT_TRUE(WaitUntil([&] { return Waiting(run) >= 10; }, 20s)) << Status(run);
    own_->Start();
    ASSERT_TRUE(Drained(run, 90s)) << Status(run);

    own_->Stop();  // records wait when the service itself is killed
    ASSERT_TRUE(WaitUntil([&] { return Waiting(run) >= 10; }, 20s)) << Status(run);
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
    const std::vector<int> first = Received(run.LogTexts());
    ASSERT_FALSE(first.empty());
    mayBeMissing.insert(first.back());
  }
  own_->Start();
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  std::this_thread::sleep_for(1s);
  scale.reset();  // the scale stops sending
  ASSERT_TRUE(Drained(run, 90s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const std::vector<std::string> log = run.LogTexts();
  std::vector<int> stored;
  const std::map<std::string, std::string> times = TimesLogged(log);
  for (const auto& row : Rows()) {
    stored.push_back(std::stoi(row.at(0).substr(1)));
    // Each record keeps the time it was read, however late it was stored.
    const auto logged = times.find(row.at(0));
    ASSERT_NE(logged, times.end()) << row.at(0);
    EXPECT_EQ(row.at(1), logged->second) << row.at(0);
  }
  ExpectEachStoredOnce(Received(log), stored, mayBeMissing);
  EXPECT_TRUE(Contains(log, "Shranjevanje ne uspe, zapisi čakajo v vrsti: "));
  EXPECT_TRUE(Contains(log, "Shranjevanje spet deluje, iz vrste shranjenih zapisov: "));
  EXPECT_TRUE(Contains(log, "Vrsta: ob zagonu čaka zapisov: "));
}

// A server that hangs (frozen with SIGSTOP: it takes connections and never
// answers) has no error to show until the connection's time-outs end the
// attempt (a read, then a reconnect: about 15 s); meanwhile --status and
// systemd's status line show the attempt under way, from its fifth second
// on, so within the first 20 s of the hang. Once it thaws, everything read
// is stored once.
TEST_F(QueueOutageMySql, AHungServerShowsAsAStoreUnderWayAndNothingIsLost) {
  TestFolder folder;
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "200"});
  WriteWholeFile(folder / "vaga.ini", Ini(scale->Port()));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return Rows().size() >= 3; }, 20s)) << run.Output();

  const pid_t server = std::stoi(test::ReadWholeFile(own_->Server().dir + "/mysqld.pid"));
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{server};
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const auto frozen = std::chrono::steady_clock::now();
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(frozen + 20s -
                                                                 std::chrono::steady_clock::now());
  };
  const std::regex hung(".*; shranjevanje traja ([0-9]+) s.*");
  ASSERT_TRUE(
      run.WaitNotification([&](const std::string& m) { return std::regex_match(m, hung); }, left()))
      << ::testing::PrintToString(run.Notifications());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string status = Status(run);
        return status.find("Shranjevanje zapisa traja že ") != std::string::npos;
      },
      left()))
      << Status(run);
  const test::CommandResult shown = RunCommand(ShellQuote(run.Executable().string()) + " --status");
  EXPECT_EQ(shown.status, 0) << shown.output;  // the service runs: only its store hangs

  ::kill(server, SIGCONT);
  std::this_thread::sleep_for(1s);
  scale.reset();  // the scale stops sending
  ASSERT_TRUE(Drained(run, 120s)) << Status(run);
  EXPECT_EQ(Status(run).find("traja"), std::string::npos) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  std::vector<int> stored;
  for (const auto& row : Rows()) {
    stored.push_back(std::stoi(row.at(0).substr(1)));
  }
  ExpectEachStoredOnce(Received(run.LogTexts()), stored, {});
}

// A burst faster than the server stores (a weighing every millisecond):
// the queue takes it, and once the scale has gone (the reader ends at its
// next connect) the worker stores the backlog to the end, each record once
// and in order, without a stall.
TEST_F(QueueOutageMySql, ABurstFasterThanTheServerIsStoredToTheEndOnceAndInOrder) {
  constexpr int kWeighings = 1000;
  TestFolder folder;
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "1",
                                              "--count", std::to_string(kWeighings)});
  WriteWholeFile(folder / "vaga.ini", Ini(scale->Port()));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(WaitUntil(
      [&] { return Received(run.LogTexts()).size() == static_cast<std::size_t>(kWeighings); }, 60s))
      << Status(run);
  scale.reset();
  ASSERT_TRUE(Drained(run, 30s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
  std::vector<int> stored;
  for (const auto& row : Rows()) {
    stored.push_back(std::stoi(row.at(0).substr(1)));
  }
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kWeighings));
  ExpectEachStoredOnce(Received(run.LogTexts()), stored, {});
}

// The service killed at random moments while it stores into a workbook
// (a full rewrite for .xlsx, an in-place append for .ods and text): after the last
// run every weighing it read is in the workbook once, in order.
class QueueKillRounds : public ::testing::TestWithParam<const char*> {};

TEST_P(QueueKillRounds, EveryReadWeighingIsStoredOnceWhateverTheMomentOfTheKill) {
  const std::string extension = GetParam();
  TestFolder folder;
  const auto workbook = folder / ("tehtanja" + extension);
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "15"});
  WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale->Port(), workbook));
  std::mt19937 random(std::random_device{}());
  std::set<int> mayBeMissing;
  std::vector<int> receivedSoFar;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    ServiceRun run(folder.Path());
    run.Start();
    ASSERT_TRUE(run.WaitReady()) << run.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 900));
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
    const std::vector<int> all = Received(run.LogTexts());
    if (all.size() > receivedSoFar.size()) {
      mayBeMissing.insert(all.back());
    }
    receivedSoFar = all;
  }
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  std::this_thread::sleep_for(500ms);
  scale.reset();  // the scale stops sending
  ASSERT_TRUE(Drained(run, 60s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const std::vector<int> stored = test::StoredMarks(workbook);
  ASSERT_FALSE(stored.empty());
  const std::vector<std::string> log = run.LogTexts();
  ExpectEachStoredOnce(Received(log), stored, mayBeMissing);
  // Every kill could be told apart: nothing was set aside for the operator.
  for (const auto& entry : std::filesystem::directory_iterator(folder / "vrsta")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("nepotrjen_")) << entry.path();
  }
  RecordProperty("rows", static_cast<int>(stored.size()));
}

INSTANTIATE_TEST_SUITE_P(Formats, QueueKillRounds, ::testing::Values(".xlsx", ".csv", ".ods"));

// Another program holds the workbook's lock for a while: the records wait
// and are all stored, once, when it lets go.
TEST(QueueOutage, AWorkbookLockedByAnotherProgramHoldsTheRecordsUntilItLetsGo) {
  TestFolder folder;
  const auto workbook = folder / "tehtanja.xlsx";
  std::optional<ScaleSim> scale(
      std::in_place, std::vector<std::string>{"--line", "{n}.5;kg;A{n}", "--interval-ms", "100"});
  WriteWholeFile(folder / "vaga.ini", test::OutageWorkbookIni(scale->Port(), workbook));
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(workbook); }, 20s));
  {
    const auto held = quorin::test::NativeFiles().Lock(LockFileFor(workbook), 5s);
    ASSERT_TRUE(WaitUntil(
        [&] { return Waiting(run) >= 20 && Status(run).find("še ne uspe") != std::string::npos; },
        60s))
        << Status(run);
  }
  std::this_thread::sleep_for(500ms);
  scale.reset();  // the scale stops sending
  ASSERT_TRUE(Drained(run, 90s)) << Status(run);
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const std::vector<int> stored = test::StoredMarks(workbook);
  const std::vector<std::string> log = run.LogTexts();
  const std::vector<int> received = Received(log);
  EXPECT_EQ(stored, received);
  EXPECT_TRUE(Contains(log, "Shranjevanje ne uspe, zapisi čakajo v vrsti: "));
  EXPECT_TRUE(Contains(log, "Shranjevanje spet deluje, iz vrste shranjenih zapisov: "));
}

// A queue file whose last entry is torn and whose tail is garbage: the
// whole records before it are stored, the tail is cut off, kept and logged.
TEST(QueueOutage, AQueueWithATornAndGarbledTailIsCutBackAndTheRestStored) {
  TestFolder folder;
  const auto workbook = folder / "tehtanja.csv";
  WriteWholeFile(folder / "vaga.ini", "[Cilj]\r\ntip=datoteka\r\n[Shranjevanje]\r\ndatoteka=" +
                                          workbook.string() + "\r\n" + test::kOutageFields);
  const FixedClock clock({2024, 3, 5, 14, 7, 9});
  std::uint64_t whole = 0;
  {
    RecordQueue queue(NativeFiles(), folder / "vrsta", clock);
    for (int n = 1; n <= 3; ++n) {
      OutputRecord record;
      Settings settings;
      settings.fieldKind[1] = "Datum in ura";
      settings.fieldName[1] = "Cas";
      settings.fieldKind[2] = "P01Stevilo";
      settings.fieldName[2] = "Teza";
      ConfigureRecord(record, settings);
      PrepareRecord(record, clock, SwitchedLog());
      StoreSlotValue(record, 1, std::to_string(n) + ".5", SwitchedLog());
      std::string why;
      ASSERT_EQ(queue.Add(record, clock.Now(), why), RecordQueue::AddResult::Added) << why;
      if (n == 2) {
        whole = std::filesystem::file_size(folder / "vrsta" / RecordQueue::kFileName);
      }
    }
  }
  // The third record torn in the middle, then bytes of no entry at all.
  const auto file = folder / "vrsta" / RecordQueue::kFileName;
  const std::string bytes = test::ReadWholeFile(file);
  WriteWholeFile(file, bytes.substr(0, whole + 30) + "\x01\x02garbage\xff");

  WriteWholeFile(folder / "nic.txt", "");
  ServiceRun run(folder.Path());
  run.Start({"--replay", (folder / "nic.txt").string()});
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  const std::vector<std::string> log = run.LogTexts();
  EXPECT_TRUE(Contains(log, "Vrsta: poškodovan konec odrezan (40 bajtov), shranjen v "))
      << ::testing::PrintToString(log);
  const auto rows = test::PythonRows(
      "import sys, csv\n"
      "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8-sig'),"
      " delimiter=';'):\n"
      "    print('|'.join(row))\n",
      workbook);
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  EXPECT_THAT(rows[1].at(0), HasSubstr("14:07:09"));
  EXPECT_THAT(rows[1].at(1), ::testing::StartsWith("1"));
  EXPECT_THAT(rows[2].at(1), ::testing::StartsWith("2"));
}

}  // namespace
}  // namespace quorin
