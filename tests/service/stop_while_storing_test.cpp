// A stop or a system shutdown that comes while a record is being stored
// waits for the store to finish: the record is not lost. The slow store is
// a real MariaDB table that the test holds locked, so the insert waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "daemon_unit1.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "support/loopback_scale.h"
#include "support/service/mysql_test_server.h"
#include "support/service/service_run.h"
#include "support/service/table_lock.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"

namespace quorin::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::string Backquoted(const std::string& name) {
  return "`" + name + "`";
}

// vaga.ini for a MySQL target with the fields teza (P01 as a number) and
// koda (P03 as text), the log switch on.
VagaIni MySqlIni(const MySqlServer& server, const std::string& table) {
  VagaIni ini;
  ini.LogOn()
      .SqlTarget(server, table)
      .Set("SQL", "pass", server.pass)
      .Set("Podatek", "tip01", "P01Stevilo")
      .Set("Podatek", "polje01", "teza")
      .Set("Podatek", "tip02", "P03Tekst")
      .Set("Podatek", "polje02", "koda");
  return ini;
}

std::ptrdiff_t IndexOf(const std::vector<std::string>& texts, const std::string& text) {
  const auto at = std::find(texts.begin(), texts.end(), text);
  return at == texts.end() ? -1 : at - texts.begin();
}

class StopWhileStoring : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MySqlServerFromEnvironment();
    QUORIN_REQUIRE_MYSQL(server_);
    table_ = UniqueTableName();
    RunSql(*server_, "DROP TABLE IF EXISTS " + Backquoted(table_));
    RunSql(*server_, "CREATE TABLE " + Backquoted(table_) +
                         " (id INT AUTO_INCREMENT PRIMARY KEY, teza DECIMAL(10,2),"
                         " koda VARCHAR(100)) ENGINE=InnoDB");
  }
  void TearDown() override {
    if (server_) {
      RunSql(*server_, "DROP TABLE IF EXISTS " + Backquoted(table_));
    }
  }
  Rows StoredRows() {
    return QueryRows(*server_, "SELECT teza, koda FROM " + Backquoted(table_) + " ORDER BY id");
  }

  std::optional<MySqlServer> server_;
  std::string table_;
};

// The shutdown handler returns only after the store has finished, and with
// the log switch on says that it is still writing.
TEST_F(StopWhileStoring, ShutDownWaitsForTheRecordBeingStored) {
  TestFolder folder;
  MySqlIni(*server_, table_).WriteTo(folder / "vaga.ini");
  SystemClock clock;
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock);
  daemon.DataModuleStart();  // no link configured: messages come from the test

  TableLock lock(*server_, table_);
  std::jthread scale([&] { daemon.DecodeMessage("12.5;kg;A17"); });
  // The record goes through the queue: wait until the store worker stores it.
  ASSERT_TRUE(WaitUntil([&] { return daemon.StoringRecord(); }, 10s));

  std::atomic<bool> returned{false};
  std::jthread shutdown([&] {
    daemon.DataModuleShutDown();
    returned = true;
  });
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(returned.load()) << "the shutdown did not wait for the store";
  lock.Release();
  shutdown.join();
  scale.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(daemon.WritingRecord());

  EXPECT_THAT(StoredRows(), ElementsAre(ElementsAre("12.50", "A17")));
  const auto texts = LogTexts(log.FileFor(clock.Now()));
  const auto stopping = IndexOf(texts, "Servis se ustavlja");
  const auto stillWriting = IndexOf(texts, " ... ampak še pišem podatke");
  const auto stored = IndexOf(texts, "MYSQL OK");
  ASSERT_GE(stopping, 0);
  EXPECT_EQ(stillWriting, stopping + 1);
  EXPECT_GT(stored, stillWriting);
}

// Nothing being stored: the shutdown returns at once with its one line.
TEST_F(StopWhileStoring, ShutDownWithNothingBeingStoredReturnsAtOnce) {
  TestFolder folder;
  MySqlIni(*server_, table_).WriteTo(folder / "vaga.ini");
  SystemClock clock;
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock);
  daemon.DataModuleStart();
  const auto started = std::chrono::steady_clock::now();
  daemon.DataModuleShutDown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  const auto texts = LogTexts(log.FileFor(clock.Now()));
  EXPECT_EQ(texts.back(), "Servis se ustavlja");
  EXPECT_THAT(texts, ::testing::Not(Contains(" ... ampak še pišem podatke")));
}

// SIGTERM while nit01 stores a record: the process keeps running until the
// store is done, the record is in the table, and the run ends with status 0.
TEST_F(StopWhileStoring, TerminateWaitsForTheRecordAndEndsCleanly) {
  TestFolder folder;
  LoopbackScale scale;
  MySqlIni(*server_, table_).TcpLink(scale.Port()).WriteTo(folder / "vaga.ini");
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  ASSERT_TRUE(scale.WaitConnected(10s));

  // One record stored normally, then one that has to wait for the lock.
  scale.Send("1.5;kg;B1");
  ASSERT_TRUE(WaitUntil([&] { return StoredRows().size() == 1; }, 10s));
  {
    TableLock lock(*server_, table_);
    scale.Send("12.5;kg;A17");
    ASSERT_TRUE(
        WaitUntil([&] { return IndexOf(run.LogTexts(), "Pretvarjam: 12.5;kg;A17") >= 0; }, 10s));
    std::this_thread::sleep_for(300ms);  // the insert is now waiting on the lock
    run.Signal(SIGTERM);
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(run.Running()) << "the stop did not wait for the store";
  }
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_THAT(StoredRows(), ElementsAre(ElementsAre("1.50", "B1"), ElementsAre("12.50", "A17")));
  const auto texts = run.LogTexts();
  const auto stop = IndexOf(texts, "Stop");
  ASSERT_GE(stop, 0);
  // The waiting record's success line comes after "Stop".
  EXPECT_THAT(std::vector<std::string>(texts.begin() + stop, texts.end()), Contains("MYSQL OK"));
}

}  // namespace
}  // namespace quorin::test
