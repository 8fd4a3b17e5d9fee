// The MySQL store against a real MariaDB server (scripts/test starts a
// private one); rows are read back with pymysql, an independent client.
#include "mysql_store.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorin/daily_log.h"
#include "quorin/text_util.h"
#include "support/captured_log.h"
#include "support/service/mysql_test_server.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::CapturedLog;
using test::MySqlServer;
using test::QueryRows;
using test::Rows;
using test::RunSql;
using testing::ElementsAre;
using testing::HasSubstr;

// One field slot of a test record, filled in slot order from slot 1.
struct Field {
  std::string name;
  SqlValue::Type type = SqlValue::Type::None;
  std::string value;
};

Field Text(std::string name, std::string value) {
  return {std::move(name), SqlValue::Type::Text, std::move(value)};
}
Field Number(std::string name, std::string pointForm) {
  return {std::move(name), SqlValue::Type::Decimal, std::move(pointForm)};
}
Field NameOnly(std::string name) {
  return {std::move(name), SqlValue::Type::None, ""};
}

OutputRecord MakeRecord(const std::vector<Field>& fields) {
  OutputRecord record;
  int slot = 1;
  for (const Field& field : fields) {
    FieldSlot& s = record.field[slot++];
    s.name = field.name;
    s.sqlValue = {field.type, field.value};
    s.valueText = field.value;
    s.sqlLiteral = field.type == SqlValue::Type::Text      ? QuoteSqlText(field.value)
                   : field.type == SqlValue::Type::Decimal ? field.value
                                                           : "";
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    const FieldSlot& s = record.field[i];
    if (!s.name.empty()) {
      record.columnList += (record.columnList.empty() ? "" : ",") + s.name;
    }
    if (!s.sqlLiteral.empty()) {
      record.valueList += (record.valueList.empty() ? "" : ",") + s.sqlLiteral;
    }
  }
  return record;
}

std::string Backquoted(const std::string& name) {
  return MySqlStore::QuoteIdentifier(name);
}

// A table of the test's own on the shared server, dropped afterwards.
class MySqlStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = test::MySqlServerFromEnvironment();
    QUORIN_REQUIRE_MYSQL(server_);
    table_ = test::UniqueTableName();
    Sql("DROP TABLE IF EXISTS " + Backquoted(table_));
  }
  void TearDown() override {
    if (server_ && !table_.empty()) {
      Sql("DROP TABLE IF EXISTS " + Backquoted(table_));
    }
  }

  std::string Sql(const std::string& sql) { return RunSql(*server_, sql); }
  Rows Query(const std::string& sql) { return QueryRows(*server_, sql); }

  // id and two plain columns: koda (text) and teza (a decimal).
  void CreatePlainTable(const std::string& idType = "INT") {
    Sql("CREATE TABLE " + Backquoted(table_) + " (id " + idType +
        " AUTO_INCREMENT PRIMARY KEY, koda VARCHAR(100), teza DECIMAL(10,2))"
        " ENGINE=InnoDB");
  }
  // Rows with the ids 1..count (koda "old").
  void FillIds(int from, int to) {
    std::string values;
    for (int id = from; id <= to; ++id) {
      values += (values.empty() ? "" : ",") + ("(" + std::to_string(id) + ",'old',0)");
    }
    Sql("INSERT INTO " + Backquoted(table_) + " (id,koda,teza) VALUES " + values);
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const auto& row : Query("SELECT id FROM " + Backquoted(table_) + " ORDER BY id")) {
      ids.push_back(row.at(0));
    }
    return ids;
  }
  Settings PlainSettings(int limit = 0) { return SettingsFor(*server_, table_, limit); }

  std::optional<MySqlServer> server_;
  std::string table_;
  CapturedLog log_;
};

TEST_F(MySqlStoreTest, AwkwardValuesAndNamesAreStoredExactly) {
  // A table name with a back quote and a blank; column names with a blank,
  // non-ASCII letters and a back quote.
  table_ += " q`t";
  Sql("CREATE TABLE " + Backquoted(table_) +
      " (id INT AUTO_INCREMENT PRIMARY KEY, `teža kg` DECIMAL(10,2), `a``b` VARCHAR(200),"
      " `čas` DATETIME) ENGINE=InnoDB CHARACTER SET utf8mb4");
  struct Case {
    std::string weight;    // point form as bound
    std::string text;      // text as bound
    std::string expected;  // teža kg as the server holds it
  };
  const std::vector<Case> cases = {
      {"0012.50", "O'Neil", "12.50"},
      {"-999", "back\\slash \\' \\\\", "-999.00"},
      {"7", "Čšž ĆĐ € ß 😀", "7.00"},
      {"0.01", "", "0.01"},
      {"1", "x'); DROP TABLE y; -- ?", "1.00"},
      {"2", "tab\there\nline \"dq\" `bq`", "2.00"},
  };
  MySqlStore store(PlainSettings(), log_, test::TestFolder().Path(), std::nullopt);
  for (const Case& c : cases) {
    const OutputRecord record = MakeRecord(
        {Number("teža kg", c.weight), Text("a`b", c.text), Text("čas", "2024-03-05 14:07:09")});
    EXPECT_TRUE(store.StoreRecord(record)) << c.text;
  }
  const Rows rows =
      Query("SELECT `teža kg`, `a``b`, `čas` FROM " + Backquoted(table_) + " ORDER BY id");
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THAT(rows[i], ElementsAre(cases[i].expected, cases[i].text, "2024-03-05 14:07:09"));
  }
  EXPECT_EQ(log_.Texts(), std::vector<std::string>(cases.size(), "MYSQL OK"));
}

// The usual auto-increment id is UNSIGNED, where "MAX(id) - limit" below
// zero is an error of the server rather than a negative bound.
const char* const kIdTypes[] = {"INT", "INT UNSIGNED", "BIGINT UNSIGNED", "BIGINT"};

TEST_F(MySqlStoreTest, RetentionKeepsTheNewestRows) {
  struct Case {
    int limit;
    int fillTo;  // ids 1..fillTo before the record; 0 = empty table
    std::vector<std::string> idsAfter;
  };
  const std::vector<Case> cases = {
      // limit 5 keeps ids from max - 5 (limit + 1 rows), and the new row comes on top
      {5, 20, {"15", "16", "17", "18", "19", "20", "21"}},
      {5, 3, {"1", "2", "3", "4"}},
      {5, 5, {"1", "2", "3", "4", "5", "6"}},  // max - limit = 0: nothing below it
      {5, 6, {"1", "2", "3", "4", "5", "6", "7"}},
      {1, 1, {"1", "2"}},
      {3, 0, {"1"}},  // empty table: no largest id, nothing deleted
  };
  for (const char* idType : kIdTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(idType) + ", limit " + std::to_string(c.limit) + ", ids 1.." +
                   std::to_string(c.fillTo));
      Sql("DROP TABLE IF EXISTS " + Backquoted(table_));
      CreatePlainTable(idType);
      if (c.fillTo > 0) {
        FillIds(1, c.fillTo);
      }
      CapturedLog log;
      const Settings settings = PlainSettings(c.limit);
      MySqlStore store(settings, log, test::TestFolder().Path(), std::nullopt);
      EXPECT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "new"), Number("teza", "1.5")})));
      EXPECT_EQ(Ids(), c.idsAfter);
      EXPECT_THAT(log.Texts(),
                  ElementsAre("Brisanje zapisov, ohranjam zadnjih: " + std::to_string(c.limit),
                              "MYSQL OK"));
    }
  }
}

TEST_F(MySqlStoreTest, UnsignedIdTableGrowsFromEmptyUnderItsLimit) {
  for (const char* idType : {"INT UNSIGNED", "BIGINT UNSIGNED"}) {
    SCOPED_TRACE(idType);
    Sql("DROP TABLE IF EXISTS " + Backquoted(table_));
    CreatePlainTable(idType);
    CapturedLog log;
    MySqlStore store(PlainSettings(5), log, test::TestFolder().Path(), std::nullopt);
    for (int i = 1; i <= 10; ++i) {
      ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda", std::to_string(i))})))
          << "record " << i << ": " << log.Texts().back();
    }
    EXPECT_EQ(Ids(), (std::vector<std::string>{"4", "5", "6", "7", "8", "9", "10"}));
  }
}

// Bytes of a scale's code page (0xB0 for °, 0xB5 for µ, 0x8A for Š in
// windows-1250) are no UTF-8: the server would refuse the row.
TEST_F(MySqlStoreTest, TextThatIsNotUtf8IsRepairedAndStored) {
  CreatePlainTable();
  MySqlStore store(PlainSettings(), log_, test::TestFolder().Path(), std::nullopt);
  ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda",
                                                 "12\xB0"
                                                 "C \xB5g \x8A \xC4\x8D")})))
      << log_.Texts().back();
  EXPECT_THAT(log_.Texts(),
              ElementsAre("Neveljavni znaki UTF-8 zamenjani z U+FFFD v poljih: koda", "MYSQL OK"));
  // Valid characters (č) stay; each stray byte is one U+FFFD.
  EXPECT_EQ(Query("SELECT koda FROM " + Backquoted(table_)),
            (Rows{{"12\xEF\xBF\xBD"
                   "C \xEF\xBF\xBDg \xEF\xBF\xBD \xC4\x8D"}}));
  log_.Clear();
  ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "čisto")})));
  EXPECT_THAT(log_.Texts(), ElementsAre("MYSQL OK"));
}

TEST_F(MySqlStoreTest, RetentionTrimsBeforeEveryRecordAndCountsGaps) {
  CreatePlainTable();
  Sql("INSERT INTO " + Backquoted(table_) + " (id,koda) VALUES (1,'a'),(2,'b'),(10,'c'),(20,'d')");
  MySqlStore store(PlainSettings(5), log_, test::TestFolder().Path(), std::nullopt);
  ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "e")})));  // ids >= 15 stay: 20, 21
  EXPECT_EQ(Ids(), (std::vector<std::string>{"20", "21"}));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "f")})));
  }
  EXPECT_EQ(Ids(), (std::vector<std::string>{"25", "26", "27", "28", "29", "30", "31"}));
}

TEST_F(MySqlStoreTest, NamesAndValuesOfDifferentCountAreRejectedByTheServer) {
  CreatePlainTable();
  Sql("ALTER TABLE " + Backquoted(table_) +
      " ADD COLUMN c3 VARCHAR(10), ADD COLUMN c4 VARCHAR(10), ADD COLUMN c5 VARCHAR(10)");
  const std::vector<OutputRecord> records = {
      // five names, four values: a message that lacked one value
      MakeRecord({Text("koda", "a"), Number("teza", "1"), Text("c3", "c"), Text("c4", "d"),
                  NameOnly("c5")}),
      // two names, three values: a value without a name
      MakeRecord({Text("koda", "a"), Number("teza", "1"), Text("", "orphan")}),
  };
  for (const OutputRecord& record : records) {
    CapturedLog log;
    MySqlStore store(PlainSettings(), log, test::TestFolder().Path(), std::nullopt);
    EXPECT_FALSE(store.StoreRecord(record));
    EXPECT_THAT(log.Texts(), ElementsAre(HasSubstr("Column count doesn't match value count")));
  }
  EXPECT_TRUE(Ids().empty());
}

TEST_F(MySqlStoreTest, ValuesThatWouldShiftIntoOtherColumnsAreRefused) {
  CreatePlainTable();
  // koda has no value and the unnamed slot has one: two names, two values,
  // and the number would land in koda.
  const OutputRecord record =
      MakeRecord({Text("", "brez imena"), Text("koda", "A1"), NameOnly("teza")});
  MySqlStore store(PlainSettings(), log_, test::TestFolder().Path(), std::nullopt);
  EXPECT_FALSE(store.StoreRecord(record));
  EXPECT_THAT(log_.Texts(),
              ElementsAre("Polja in vrednosti se ne ujemajo, ne zapisujem: koda,teza : "
                          "'brez imena','A1'"));
  EXPECT_TRUE(Ids().empty());
  // Names and values in the same slots are stored, wherever the gaps are.
  EXPECT_TRUE(
      store.StoreRecord(MakeRecord({Field{}, Text("koda", "A2"), Field{}, Number("teza", "4")})));
  EXPECT_EQ(Query("SELECT koda, teza FROM " + Backquoted(table_)), (Rows{{"A2", "4.00"}}));
}

// A record that fails after its retention delete leaves nothing behind: the
// delete is rolled back at once, not left pending for the next commit (a
// second connection can lock the rows it touched), and the next record of
// the same store is stored normally.
TEST_F(MySqlStoreTest, FailedRecordIsRolledBackWhole) {
  struct Case {
    const char* what;
    OutputRecord record;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"count mismatch", MakeRecord({Text("koda", "a"), NameOnly("teza")}),
       "Column count doesn't match value count"},
      {"unknown column", MakeRecord({Text("koda", "a"), Text("nima", "b")}), "Unknown column"},
      {"value not fit for its column", MakeRecord({Text("koda", "a"), Text("teza", "abc")}),
       "Incorrect decimal value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DROP TABLE IF EXISTS " + Backquoted(table_));
    CreatePlainTable();
    FillIds(1, 20);
    CapturedLog log;
    MySqlStore store(PlainSettings(5), log, test::TestFolder().Path(), std::nullopt);
    EXPECT_FALSE(store.StoreRecord(c.record));
    EXPECT_THAT(log.Texts(),
                ElementsAre("Brisanje zapisov, ohranjam zadnjih: 5", HasSubstr(c.message)));
    // Throws when a pending delete still holds the rows.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + Backquoted(table_) + " FOR UPDATE NOWAIT"),
              (Rows{{"20"}}));

    EXPECT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "good"), Number("teza", "3")})));
    EXPECT_EQ(Ids(), (std::vector<std::string>{"15", "16", "17", "18", "19", "20", "21"}));
    EXPECT_EQ(Query("SELECT koda FROM " + Backquoted(table_) + " WHERE id = 21"), (Rows{{"good"}}));
  }
}

TEST_F(MySqlStoreTest, PasswordFromTheEnvironmentTakesThePlaceOfPass) {
  CreatePlainTable();
  const OutputRecord record = MakeRecord({Text("koda", "a")});
  {
    Settings settings = PlainSettings();
    settings.sqlPass.clear();  // vaga.ini holds no password
    MySqlStore store(settings, log_, test::TestFolder().Path(), server_->pass);
    EXPECT_TRUE(store.StoreRecord(record));
  }
  {
    CapturedLog log;
    Settings settings = PlainSettings();
    MySqlStore store(settings, log, test::TestFolder().Path(), std::string("wrong-secret-41"));
    EXPECT_FALSE(store.StoreRecord(record));
    ASSERT_EQ(log.Size(), 1u);
    EXPECT_THAT(log.Texts()[0], HasSubstr("Access denied"));
    EXPECT_THAT(log.Texts()[0], testing::Not(HasSubstr("wrong-secret-41")));
  }
  {
    CapturedLog log;
    MySqlStore store(PlainSettings(), log, test::TestFolder().Path(), std::string());
    EXPECT_FALSE(store.StoreRecord(record));
    EXPECT_THAT(log.Texts(), ElementsAre("Prazen SQL pass"));
  }
  EXPECT_EQ(Ids(), (std::vector<std::string>{"1"}));
}

TEST_F(MySqlStoreTest, WithoutTheLogSwitchNothingIsLogged) {
  CreatePlainTable();
  Settings settings = PlainSettings(2);
  settings.logOn = false;
  MySqlStore store(settings, log_, test::TestFolder().Path(), std::nullopt);
  EXPECT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "a")})));
  EXPECT_FALSE(store.StoreRecord(MakeRecord({Text("nima", "a")})));
  settings.sqlHost.clear();
  MySqlStore unset(settings, log_, test::TestFolder().Path(), std::nullopt);
  EXPECT_FALSE(unset.StoreRecord(MakeRecord({Text("koda", "a")})));
  EXPECT_TRUE(log_.Texts().empty());
}

// A loopback listener that counts the connections made to it (and closes
// each at once), standing in for a server that must not be contacted.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
          const int client = ::accept(fd_, nullptr, nullptr);
          if (client >= 0) {
            ++connections_;
            ::close(client);
          }
        }
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Port() const { return std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class NoNotes final : public CommitNotes {
 public:
  void Note(std::string_view) override {}
};

TEST(MySqlStoreSettingsTest, FirstEmptySettingIsLoggedAndNothingIsConnected) {
  CountingListener listener;
  struct Case {
    std::string Settings::*empty;  // null: every setting empty
    const char* line;
  };
  const std::vector<Case> cases = {
      {&Settings::sqlHost, "Prazen SQL host"},
      {&Settings::sqlPort, "Prazen SQL port"},
      {&Settings::sqlDatabase, "Prazna SQL baza"},
      {&Settings::sqlTable, "Prazna SQL tabela"},
      {&Settings::sqlUser, "Prazen SQL user"},
      {&Settings::sqlPass, "Prazen SQL pass"},
      {nullptr, "Prazen SQL host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Settings settings;
    settings.logOn = true;
    settings.sqlHost = "127.0.0.1";
    settings.sqlPort = listener.Port();
    settings.sqlDatabase = "baza";
    settings.sqlTable = "tabela";
    settings.sqlUser = "user";
    settings.sqlPass = "pass";
    settings.sqlLimit = 5;
    if (c.empty != nullptr) {
      settings.*c.empty = "";
    } else {
      settings.sqlHost = settings.sqlPort = settings.sqlDatabase = settings.sqlTable =
          settings.sqlUser = settings.sqlPass = "";
    }
    CapturedLog log;
    MySqlStore store(settings, log, test::TestFolder().Path(), std::nullopt);
    const OutputRecord record = MakeRecord({Text("koda", "a")});
    // The check repeats for every record.
    EXPECT_FALSE(store.StoreRecord(record));
    EXPECT_FALSE(store.StoreRecord(record));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{c.line, c.line}));

    // A queued record is first asked about, then stored: one line for it.
    log.Clear();
    const QueuedEntry entry{"0123456789abcdef0123456789abcdef", 1};
    NoNotes notes;
    EXPECT_EQ(store.FindDelivery(record, entry, std::nullopt), Delivery::NotStored);
    EXPECT_EQ(store.StoreQueued(record, entry, notes), StoreOutcome::Failed);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{c.line}));
  }
  EXPECT_EQ(listener.Connections(), 0);
}

TEST(MySqlStoreSettingsTest, PortThatIsNotANumberIsLoggedAndNothingIsConnected) {
  CountingListener listener;
  for (const std::string& port :
       std::vector<std::string>{"33o6", "-1", "65536", listener.Port() + " "}) {
    Settings settings;
    settings.logOn = true;
    settings.sqlHost = "127.0.0.1";
    settings.sqlPort = port;
    settings.sqlDatabase = settings.sqlTable = settings.sqlUser = settings.sqlPass = "x";
    CapturedLog log;
    MySqlStore store(settings, log, test::TestFolder().Path(), std::nullopt);
    EXPECT_FALSE(store.StoreRecord(MakeRecord({Text("koda", "a")})));
    EXPECT_THAT(log.Texts(), ElementsAre("\"" + port + "\" is an invalid integer"));
  }
  EXPECT_EQ(listener.Connections(), 0);
}

TEST(MySqlStoreLibraryTest, LibraryBesideTheProgramIsUsedFirst) {
  // A file of that name that is no library: the store says why it does not
  // load instead of quietly taking the system's library.
  test::TestFolder folder;
  test::WriteWholeFile(folder / "libmariadb.so.3", "not a library\n");
  Settings settings;
  settings.logOn = true;
  settings.sqlHost = "127.0.0.1";
  settings.sqlPort = "1";
  settings.sqlDatabase = settings.sqlTable = settings.sqlUser = settings.sqlPass = "x";
  CapturedLog log;
  MySqlStore store(settings, log, folder.Path(), std::nullopt);
  EXPECT_FALSE(store.StoreRecord(MakeRecord({Text("koda", "a")})));
  ASSERT_EQ(log.Size(), 1u);
  EXPECT_THAT(log.Texts()[0], HasSubstr((folder / "libmariadb.so.3").string()));
  EXPECT_THAT(log.Texts()[0], testing::Not(HasSubstr("Ne obstaja")));
}

// Server restarts and closed connections, on a server of the test's own so
// that the tests on the shared server go on undisturbed.
class MySqlStoreRestartTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only where the shared server exists: the same packages start this one.
    QUORIN_REQUIRE_MYSQL(test::MySqlServerFromEnvironment());
    own_ = std::make_unique<test::OwnMySqlServer>();
    RunSql(own_->Server(),
           "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY,"
           " koda VARCHAR(100), teza DECIMAL(10,2)) ENGINE=InnoDB");
  }
  std::vector<std::string> Kodas() {
    std::vector<std::string> kodas;
    for (const auto& row : QueryRows(own_->Server(), "SELECT koda FROM t ORDER BY id")) {
      kodas.push_back(row.at(0));
    }
    return kodas;
  }

  std::unique_ptr<test::OwnMySqlServer> own_;
  CapturedLog log_;
};

TEST_F(MySqlStoreRestartTest, WhileTheServerIsDownEachRecordFailsAndTheNextAfterIsStored) {
  RunSql(own_->Server(), "INSERT INTO t (koda) VALUES ('o1'),('o2'),('o3'),('o4')");
  MySqlStore store(SettingsFor(own_->Server(), "t", 2), log_, test::TestFolder().Path(),
                   std::nullopt);
  ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "A"), Number("teza", "1")})));
  own_->Stop();
  log_.Clear();
  EXPECT_FALSE(store.StoreRecord(MakeRecord({Text("koda", "B"), Number("teza", "2")})));
  const std::size_t afterFirst = log_.Size();
  EXPECT_GE(afterFirst, 1u);
  EXPECT_FALSE(store.StoreRecord(MakeRecord({Text("koda", "C"), Number("teza", "3")})));
  EXPECT_GT(log_.Size(), afterFirst);
  // Nothing of B or C got as far as the retention step.
  for (const std::string& line : log_.Texts()) {
    EXPECT_NE(line, "MYSQL OK");
    EXPECT_THAT(line, testing::Not(testing::StartsWith("Brisanje")));
  }

  own_->Start();
  log_.Clear();
  EXPECT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "D"), Number("teza", "4")})));
  EXPECT_EQ(log_.Texts().back(), "MYSQL OK");
  // Before D: ids 3..5 (o3, o4, A); D trims to ids >= 3 and comes on top.
  EXPECT_EQ(Kodas(), (std::vector<std::string>{"o3", "o4", "A", "D"}));
}

// Whether every thread of `pid` has stopped. A SIGSTOP takes effect only
// when each thread is next scheduled, so a thread that is running at that
// moment may still answer a statement or two.
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
      return false;
    }
    const char state = line[close + 2];
    if (state != 'T' && state != 't') {
      return false;
    }
    any = true;
  }
  return any && !ec;
}

// A server that hangs (here frozen with SIGSTOP) fails the record within the
// connection's time-outs, as a stopped one does, and the next record after it
// thaws is stored.
TEST_F(MySqlStoreRestartTest, HungServerFailsTheRecordInBoundedTimeAndTheNextIsStored) {
  MySqlStore store(SettingsFor(own_->Server(), "t", 3), log_, test::TestFolder().Path(),
                   std::nullopt);
  ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "A")})));
  const pid_t pid = std::stoi(test::ReadWholeFile(own_->Server().dir + "/mysqld.pid"));
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{pid};
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return AllThreadsStopped(pid); }, std::chrono::seconds(5)))
      << "the server did not stop";
  log_.Clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.StoreRecord(MakeRecord({Text("koda", "B")})));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(30));
  ASSERT_FALSE(log_.Texts().empty());
  for (const std::string& line : log_.Texts()) {
    EXPECT_NE(line, "MYSQL OK");
  }
  ::kill(pid, SIGCONT);
  log_.Clear();
  // A thawed server may still be busy with what piled up while it was
  // frozen; on a loaded machine the first connect can time out too. The
  // record is tried again, as the service's queue does.
  bool stored = false;
  for (int attempt = 1; attempt <= 3 && !stored; ++attempt) {
    stored = store.StoreRecord(MakeRecord({Text("koda", "C")}));
  }
  EXPECT_TRUE(stored) << testing::PrintToString(log_.Texts());
  EXPECT_EQ(log_.Texts().back(), "MYSQL OK");
  EXPECT_EQ(Kodas(), (std::vector<std::string>{"A", "C"}));
  RecordProperty(
      "hung_store_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(MySqlStoreRestartTest, RecordThatMeetsAClosedConnectionIsStoredOnANewOne) {
  MySqlStore store(SettingsFor(own_->Server(), "t", 3), log_, test::TestFolder().Path(),
                   std::nullopt);
  ASSERT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "A")})));

  // The server closes the idle connection (as wait_timeout does) ...
  const std::string id =
      Trim(own_->Admin("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'quorin'"));
  ASSERT_FALSE(id.empty());
  own_->Admin("KILL CONNECTION " + id);
  for (int i = 0; i < 100 && !Trim(own_->Admin("SELECT ID FROM information_schema.PROCESSLIST "
                                               "WHERE ID = " +
                                               id))
                                  .empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  log_.Clear();
  EXPECT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "B")})));
  // The dead connection's failure is logged, then the record is stored anew.
  ASSERT_EQ(log_.Size(), 3u);
  EXPECT_THAT(log_.Texts(),
              ElementsAre(testing::_, "Brisanje zapisov, ohranjam zadnjih: 3", "MYSQL OK"));

  // ... or restarts between two records.
  own_->Stop();
  own_->Start();
  log_.Clear();
  EXPECT_TRUE(store.StoreRecord(MakeRecord({Text("koda", "C")})));
  EXPECT_THAT(log_.Texts(),
              ElementsAre(testing::_, "Brisanje zapisov, ohranjam zadnjih: 3", "MYSQL OK"));

  EXPECT_EQ(Kodas(), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace quorin
