// The MySQL store's delivery mark: the row of a queued record and the
// queue's last delivered entry are committed together, so after a crash or
// a commit that met a lost connection the store tells whether the record is
// in the table instead of guessing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mysql_store.h"
#include "quorin/clock.h"
#include "quorin/switched_log.h"
#include "support/captured_log.h"
#include "support/service/mysql_test_server.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::QueryRows;
using test::RunSql;

class KeptNote final : public CommitNotes {
 public:
  void Note(std::string_view note) override {
    note_ = std::string(note);
    ++notes;
  }
  std::optional<std::string> note_;
  int notes = 0;
};

using test::SettingsFor;

OutputRecord Record(const std::string& code) {
  Settings settings;
  settings.fieldKind[1] = "P01Tekst";
  settings.fieldName[1] = "koda";
  OutputRecord record;
  ConfigureRecord(record, settings);
  const FixedClock clock({2024, 3, 5, 14, 7, 9});
  PrepareRecord(record, clock, SwitchedLog());
  StoreSlotValue(record, 1, code, SwitchedLog());
  return record;
}

std::string UniqueQueueId() {
  const std::string table = test::UniqueTableName();
  std::string id;
  for (char c : table) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      id += c;
    }
  }
  return (id + "0123456789abcdef0123456789abcdef").substr(0, 32);
}

TEST(MySqlDeliveryMarkTest, TheMarkSaysWhichEntriesOfWhichQueueAreInTheTable) {
  const auto server = test::MySqlServerFromEnvironment();
  QUORIN_REQUIRE_MYSQL(server);
  const std::string table = test::UniqueTableName();
  RunSql(*server, "CREATE TABLE `" + table +
                      "` (id INT AUTO_INCREMENT PRIMARY KEY, koda VARCHAR(20)) ENGINE=InnoDB");
  test::CapturedLog log;
  MySqlStore store(SettingsFor(*server, table), log, test::TestFolder().Path(), std::nullopt);
  const QueuedEntry seventh{UniqueQueueId(), 7};
  KeptNote notes;
  ASSERT_EQ(store.StoreQueued(Record("A7"), seventh, notes), StoreOutcome::Stored);
  EXPECT_EQ(notes.notes, 0);  // the mark takes the place of a note

  const struct {
    const char* name;
    QueuedEntry entry;
    Delivery expected;
  } cases[] = {
      {"the entry stored", seventh, Delivery::Stored},
      {"an earlier entry of the queue", {seventh.queueId, 6}, Delivery::Stored},
      {"the next entry", {seventh.queueId, 8}, Delivery::NotStored},
      {"another queue", {UniqueQueueId().replace(0, 1, "f"), 7}, Delivery::NotStored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.FindDelivery(Record("x"), c.entry, std::nullopt), c.expected);
  }
  // A new store (a restart) reads the same answer from the server.
  MySqlStore restarted(SettingsFor(*server, table), log, test::TestFolder().Path(), std::nullopt);
  EXPECT_EQ(restarted.FindDelivery(Record("x"), seventh, std::string()), Delivery::Stored);
  EXPECT_THAT(QueryRows(*server, "SELECT koda FROM `" + table + "`"),
              ::testing::ElementsAre(::testing::ElementsAre("A7")));
  EXPECT_THAT(
      QueryRows(*server, "SELECT zadnji FROM quorin_vrsta WHERE vrsta = '" + seventh.queueId + "'"),
      ::testing::ElementsAre(::testing::ElementsAre("7")));
  RunSql(*server, "DROP TABLE IF EXISTS `" + table + "`");
}

// The server refuses the record for what it holds: no attempt would store
// it, so it is not left to block the records behind it.
TEST(MySqlDeliveryMarkTest, ARecordTheServerRefusesIsRejectedAndAnOutageOnlyFails) {
  const auto server = test::MySqlServerFromEnvironment();
  QUORIN_REQUIRE_MYSQL(server);
  const std::string table = test::UniqueTableName();
  RunSql(*server, "CREATE TABLE `" + table +
                      "` (id INT AUTO_INCREMENT PRIMARY KEY, koda VARCHAR(3)) ENGINE=InnoDB");
  test::CapturedLog log;
  MySqlStore store(SettingsFor(*server, table), log, test::TestFolder().Path(), std::nullopt);
  KeptNote notes;
  EXPECT_EQ(store.StoreQueued(Record("predolgo"), {UniqueQueueId(), 1}, notes),
            StoreOutcome::Rejected);

  Settings down = SettingsFor(*server, table);
  down.sqlPort = "1";  // nothing listens there
  MySqlStore unreachable(down, log, test::TestFolder().Path(), std::nullopt);
  EXPECT_EQ(unreachable.StoreQueued(Record("A1"), {UniqueQueueId(), 1}, notes),
            StoreOutcome::Failed);
  EXPECT_EQ(unreachable.FindDelivery(Record("A1"), {UniqueQueueId(), 1}, std::nullopt),
            Delivery::TryLater);
  RunSql(*server, "DROP TABLE IF EXISTS `" + table + "`");
}

// A user who may not create the mark table: the record is still stored,
// with a note in the queue right before the commit instead, and a crash
// after that note cannot be told (the record goes to the operator).
TEST(MySqlDeliveryMarkTest, WithoutTheRightToMakeTheMarkTableANoteStandsInForIt) {
  QUORIN_REQUIRE_MYSQL(test::MySqlServerFromEnvironment());
  test::OwnMySqlServer own;
  const test::MySqlServer& s = own.Server();
  own.Admin("CREATE TABLE `" + s.database +
            "`.t (id INT AUTO_INCREMENT PRIMARY KEY,"
            " koda VARCHAR(20)) ENGINE=InnoDB;"
            " CREATE USER 'tehtnica'@'%' IDENTIFIED BY 'geslo';"
            " CREATE USER 'tehtnica'@'localhost' IDENTIFIED BY 'geslo';"
            " GRANT SELECT, INSERT ON `" +
            s.database +
            "`.t TO 'tehtnica'@'%';"
            " GRANT SELECT, INSERT ON `" +
            s.database + "`.t TO 'tehtnica'@'localhost';");
  Settings settings = SettingsFor(s, "t");
  settings.sqlUser = "tehtnica";
  settings.sqlPass = "geslo";
  test::CapturedLog log;
  MySqlStore store(settings, log, test::TestFolder().Path(), std::nullopt);
  KeptNote notes;
  const QueuedEntry entry{UniqueQueueId(), 1};
  ASSERT_EQ(store.StoreQueued(Record("A1"), entry, notes), StoreOutcome::Stored)
      << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(notes.notes, 1);
  EXPECT_THAT(log.Texts(), ::testing::Contains(
                               ::testing::StartsWith("Tabele quorin_vrsta ni mogoče ustvariti")));
  EXPECT_EQ(store.FindDelivery(Record("A1"), entry, notes.note_), Delivery::Unknown);
  EXPECT_EQ(store.FindDelivery(Record("A1"), entry, std::nullopt), Delivery::NotStored);
  EXPECT_THAT(QueryRows(s, "SELECT koda FROM t"),
              ::testing::ElementsAre(::testing::ElementsAre("A1")));
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

std::vector<QueuedItem> GroupOf(const std::vector<OutputRecord>& records, const std::string& queue,
                                std::uint64_t first) {
  std::vector<QueuedItem> group;
  for (std::size_t i = 0; i < records.size(); ++i) {
    group.push_back({&records[i], {queue, first + i}});
  }
  return group;
}

// A group in one transaction under one mark (its last entry); a value the
// server refuses in the middle stores the records before it one by one and
// hands back only that one; after it, the mark answers for the whole group.
TEST(MySqlDeliveryMarkTest, GroupInOneTransactionRefusedValueAlone) {
  const auto server = test::MySqlServerFromEnvironment();
  QUORIN_REQUIRE_MYSQL(server);
  const std::string table = test::UniqueTableName();
  RunSql(*server, "CREATE TABLE `" + table +
                      "` (id INT AUTO_INCREMENT PRIMARY KEY, koda VARCHAR(4)) ENGINE=InnoDB");
  test::CapturedLog log;
  MySqlStore store(SettingsFor(*server, table), log, test::TestFolder().Path(), std::nullopt);
  const std::string queue = UniqueQueueId();
  KeptNote notes;

  const std::vector<OutputRecord> whole{Record("A1"), Record("A2"), Record("A3")};
  const GroupOutcome stored = store.StoreQueuedGroup(GroupOf(whole, queue, 1), notes);
  EXPECT_EQ(stored.stored, 3u);
  EXPECT_EQ(notes.notes, 0);
  EXPECT_THAT(QueryRows(*server, "SELECT zadnji FROM quorin_vrsta WHERE vrsta = '" + queue + "'"),
              ::testing::ElementsAre(::testing::ElementsAre("3")));
  // After a restart the head of the group is told stored through its end.
  MySqlStore restarted(SettingsFor(*server, table), log, test::TestFolder().Path(), std::nullopt);
  const GroupDelivery found = restarted.FindGroupDelivery(Record("A1"), {queue, 1}, std::nullopt);
  EXPECT_EQ(found.delivery, Delivery::Stored);
  EXPECT_EQ(found.through, 3u);
  EXPECT_EQ(restarted.FindGroupDelivery(Record("A4"), {queue, 4}, std::nullopt).delivery,
            Delivery::NotStored);

  // "predolgo" does not fit VARCHAR(4): the fourth of five (entry 7).
  const std::vector<OutputRecord> refused{Record("B4"), Record("B5"), Record("B6"),
                                          Record("predolgo"), Record("B8")};
  const GroupOutcome partly = store.StoreQueuedGroup(GroupOf(refused, queue, 4), notes);
  EXPECT_EQ(partly.stored, 3u);
  EXPECT_EQ(partly.next, StoreOutcome::Rejected);
  const std::vector<OutputRecord> rest{Record("B8")};
  EXPECT_EQ(store.StoreQueuedGroup(GroupOf(rest, queue, 8), notes).stored, 1u);
  EXPECT_THAT(QueryRows(*server, "SELECT koda FROM `" + table + "` ORDER BY id"),
              ::testing::ElementsAre(::testing::ElementsAre("A1"), ::testing::ElementsAre("A2"),
                                     ::testing::ElementsAre("A3"), ::testing::ElementsAre("B4"),
                                     ::testing::ElementsAre("B5"), ::testing::ElementsAre("B6"),
                                     ::testing::ElementsAre("B8")));
  // The refused record alone was undone: no id went to a rolled back
  // try of the records stored.
  EXPECT_THAT(QueryRows(*server, "SELECT id FROM `" + table + "` ORDER BY id"),
              ::testing::ElementsAre(::testing::ElementsAre("1"), ::testing::ElementsAre("2"),
                                     ::testing::ElementsAre("3"), ::testing::ElementsAre("4"),
                                     ::testing::ElementsAre("5"), ::testing::ElementsAre("6"),
                                     ::testing::ElementsAre("7")));
  RunSql(*server, "DROP TABLE IF EXISTS `" + table + "`");
}

}  // namespace
}  // namespace quorin
