// The MySQL store's failure paths that a real server does not give on cue,
// through a table of fake client functions: which failures are retried, and
// that a connection whose state is unknown is closed, not reused.
#include <errmsg.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mysql_store.h"
#include "quorin/clock.h"
#include "quorin/switched_log.h"
#include "support/scale_sim.h"

namespace quorin {
namespace {

// The fake server's state. The client API is a table of plain functions,
// so the fakes reach it through this one object of the test file.
struct FakeServer {
  std::deque<unsigned> executeFailures;  // error codes of the next inserts (0: success)
  unsigned commitFailure = 0;            // the next commit's error code (0: success)
  std::deque<unsigned> commitFailures;   // or those of the next commits, taken first
  bool rollbackFails = false;
  int connects = 0;
  int closes = 0;
  int executes = 0;
  int commits = 0;
  int rollbacks = 0;
  unsigned code = 0;
  std::string message;
  unsigned stmtCode = 0;
  std::string stmtMessage;
};
FakeServer fake;
MYSQL fakeConnection;
MYSQL_STMT* const kFakeStatement = reinterpret_cast<MYSQL_STMT*>(&fakeConnection);

const char* Text(unsigned code) {
  switch (code) {
    case CR_SERVER_LOST:
      return "Lost connection to server during query";
    case CR_SERVER_GONE_ERROR:
      return "Server has gone away";
    default:
      return "Duplicate entry '1' for key 'PRIMARY'";
  }
}

MySqlApi FakeApi() {
  MySqlApi api;
  api.serverInit = [](int, char**, char**) -> int { return 0; };
  api.init = [](MYSQL*) -> MYSQL* { return &fakeConnection; };
  api.options = [](MYSQL*, enum mysql_option, const void*) -> int { return 0; };
  api.realConnect = [](MYSQL* m, const char*, const char*, const char*, const char*, unsigned int,
                       const char*, unsigned long) -> MYSQL* {
    ++fake.connects;
    return m;
  };
  api.close = [](MYSQL*) { ++fake.closes; };
  api.errorCode = [](MYSQL*) -> unsigned int { return fake.code; };
  api.error = [](MYSQL*) -> const char* { return fake.message.c_str(); };
  api.realQuery = [](MYSQL*, const char*, unsigned long) -> int {
    fake.code = 0;
    return 0;
  };
  // Statements that return rows (the node check, the mark) find none: the
  // fake server is no cluster node.
  api.storeResult = [](MYSQL*) -> MYSQL_RES* { return nullptr; };
  api.fetchRow = [](MYSQL_RES*) -> MYSQL_ROW { return nullptr; };
  api.freeResult = [](MYSQL_RES*) {};
  api.autocommit = [](MYSQL*, my_bool) -> my_bool { return 0; };
  api.commit = [](MYSQL*) -> my_bool {
    ++fake.commits;
    if (!fake.commitFailures.empty()) {
      fake.commitFailure = fake.commitFailures.front();
      fake.commitFailures.pop_front();
    }
    if (fake.commitFailure == 0) {
      return 0;
    }
    fake.code = fake.commitFailure;
    fake.message = Text(fake.code);
    fake.commitFailure = 0;
    return 1;
  };
  api.rollback = [](MYSQL*) -> my_bool {
    ++fake.rollbacks;
    if (!fake.rollbackFails) {
      return 0;
    }
    fake.message = "rollback failed";
    return 1;
  };
  api.stmtInit = [](MYSQL*) -> MYSQL_STMT* { return kFakeStatement; };
  api.stmtPrepare = [](MYSQL_STMT*, const char*, unsigned long) -> int { return 0; };
  api.stmtParamCount = [](MYSQL_STMT*) -> unsigned long { return 1; };
  api.stmtBindParam = [](MYSQL_STMT*, MYSQL_BIND*) -> my_bool { return 0; };
  api.stmtExecute = [](MYSQL_STMT*) -> int {
    ++fake.executes;
    if (fake.executeFailures.empty() || fake.executeFailures.front() == 0) {
      if (!fake.executeFailures.empty()) {
        fake.executeFailures.pop_front();
      }
      return 0;
    }
    fake.stmtCode = fake.executeFailures.front();
    fake.stmtMessage = Text(fake.stmtCode);
    fake.executeFailures.pop_front();
    return 1;
  };
  api.stmtClose = [](MYSQL_STMT*) -> my_bool { return 0; };
  api.stmtErrorCode = [](MYSQL_STMT*) -> unsigned int { return fake.stmtCode; };
  api.stmtError = [](MYSQL_STMT*) -> const char* { return fake.stmtMessage.c_str(); };
  return api;
}

// The store's settings for the fake server: a MySQL 5.6 table on `hosts`.
Settings FakeSettings(const std::string& hosts) {
  Settings settings;
  settings.logOn = true;
  settings.target = "MySQL 5.6";
  settings.sqlHost = hosts;
  settings.sqlPort = "3306";
  settings.sqlDatabase = settings.sqlTable = settings.sqlUser = "t";
  return settings;
}

OutputRecord Record() {
  Settings settings;
  settings.fieldKind[1] = "P01Stevilo";
  settings.fieldName[1] = "teza";
  OutputRecord record;
  ConfigureRecord(record, settings);
  FixedClock clock({2024, 3, 5, 14, 7, 9});
  PrepareRecord(record, clock, SwitchedLog());
  StoreSlotValue(record, 1, "12.5", SwitchedLog());
  return record;
}

// One record stored on a connection made by an earlier record; then the
// counts of what the record under test did.
TEST(MySqlFakeClientTest, WhichFailuresAreRetriedAndWhichConnectionsAreClosed) {
  const struct {
    const char* name;
    std::deque<unsigned> executeFailures;
    unsigned commitFailure;
    bool rollbackFails;
    bool stored;
    int connects, closes, executes, commits, rollbacks;
    std::vector<std::string> log;  // the store's lines for the record
  } cases[] = {
      {"stored", {}, 0, false, true, 0, 0, 1, 1, 0, {"MYSQL OK"}},
      // Nothing was committed on a connection lost before the commit: the
      // server rolled it back, so the record is tried once more.
      {"lost before the commit, retried",
       {CR_SERVER_GONE_ERROR},
       0,
       false,
       true,
       1,
       1,
       2,
       1,
       0,
       {"Server has gone away", "MYSQL OK"}},
      {"lost twice, given up",
       {CR_SERVER_GONE_ERROR, CR_SERVER_LOST},
       0,
       false,
       false,
       1,
       2,
       2,
       0,
       0,
       {"Server has gone away", "Lost connection to server during query"}},
      // The commit may have reached the server: trying again could store
      // the record twice.
      {"lost at the commit, not retried",
       {},
       CR_SERVER_LOST,
       false,
       false,
       0,
       1,
       1,
       1,
       0,
       {"Lost connection to server during query"}},
      {"refused insert, rolled back",
       {1062},
       0,
       false,
       false,
       0,
       0,
       1,
       0,
       1,
       {"Duplicate entry '1' for key 'PRIMARY'"}},
      // A transaction that cannot be rolled back must not reach the next
      // record's commit: the connection is closed.
      {"failed rollback closes the connection",
       {1062},
       0,
       true,
       false,
       0,
       1,
       1,
       0,
       1,
       {"Duplicate entry '1' for key 'PRIMARY'", "rollback failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeServer{};
    const Settings settings = FakeSettings("127.0.0.1");
    test::CapturedLog log;
    MySqlStore store(settings, log, {}, std::string("geslo"));
    store.UseClientApi(FakeApi());
    ASSERT_TRUE(store.StoreRecordMySql(Record()));
    const FakeServer before = fake;
    const std::size_t logBefore = log.Texts().size();

    fake.executeFailures = c.executeFailures;
    fake.commitFailure = c.commitFailure;
    fake.rollbackFails = c.rollbackFails;
    EXPECT_EQ(store.StoreRecordMySql(Record()), c.stored);
    EXPECT_EQ(fake.connects - before.connects, c.connects);
    EXPECT_EQ(fake.closes - before.closes, c.closes);
    EXPECT_EQ(fake.executes - before.executes, c.executes);
    EXPECT_EQ(fake.commits - before.commits, c.commits);
    EXPECT_EQ(fake.rollbacks - before.rollbacks, c.rollbacks);
    const auto texts = log.Texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(logBefore),
                                       texts.end()),
              c.log);

    // The next record goes on: on a new connection when the last one was
    // closed (a close not followed by a connect).
    fake.rollbackFails = false;
    const int connectsBefore = fake.connects;
    EXPECT_TRUE(store.StoreRecordMySql(Record()));
    EXPECT_EQ(fake.connects - connectsBefore, fake.closes > before.closes + c.connects ? 1 : 0);
  }
}

class NoNotes final : public CommitNotes {
 public:
  void Note(std::string_view) override { ++notes; }
  int notes = 0;
};

// What a queued record's failure means for the queue, by the server's error
// and where it came: only a commit whose answer was lost is uncertain; a
// server's error answer to the commit is its rollback; only errors of the
// record's own values reject it; the table's, the server's and the rights'
// errors make it wait. A cluster's conflict (1213) is tried again at once.
TEST(MySqlFakeClientTest, FailuresAreSortedByWhoseFaultTheyAre) {
  const struct {
    const char* name;
    std::deque<unsigned> executeFailures;
    std::deque<unsigned> commitFailures;
    StoreOutcome outcome;
    int connects, closes, commits;
  } cases[] = {
      // lost answers to the commit: it may be stored
      {"commit lost 2013", {}, {CR_SERVER_LOST}, StoreOutcome::Uncertain, 0, 1, 1},
      {"commit gone 2006", {}, {CR_SERVER_GONE_ERROR}, StoreOutcome::Uncertain, 0, 1, 1},
      {"commit lost 2055", {}, {CR_SERVER_LOST_EXTENDED}, StoreOutcome::Uncertain, 0, 1, 1},
      {"commit shutdown 1053", {}, {1053}, StoreOutcome::Uncertain, 0, 1, 1},
      {"commit killed 1927", {}, {1927}, StoreOutcome::Uncertain, 0, 1, 1},
      {"commit timeout 4031", {}, {4031}, StoreOutcome::Uncertain, 0, 1, 1},
      // the server's answer to the commit is its rollback
      {"commit conflict once, tried again", {}, {1213}, StoreOutcome::Stored, 0, 0, 2},
      {"commit conflict three times, then stored",
       {},
       {1213, 1213, 1213},
       StoreOutcome::Stored,
       0,
       0,
       4},
      {"commit conflict four times, waits",
       {},
       {1213, 1213, 1213, 1213},
       StoreOutcome::Failed,
       0,
       0,
       4},
      {"commit on a node not ready, next host", {}, {1047}, StoreOutcome::Stored, 1, 1, 2},
      {"commit error 1180, waits", {}, {1180}, StoreOutcome::Failed, 0, 0, 1},
      // the insert's errors: the table's and the server's make it wait
      {"unknown column 1054", {1054}, {}, StoreOutcome::Failed, 0, 0, 0},
      {"unknown table 1146", {1146}, {}, StoreOutcome::Failed, 0, 0, 0},
      {"no default 1364", {1364}, {}, StoreOutcome::Failed, 0, 0, 0},
      {"access denied 1142", {1142}, {}, StoreOutcome::Failed, 0, 0, 0},
      {"read-only 1290", {1290}, {}, StoreOutcome::Failed, 0, 0, 0},
      {"table full 1114", {1114}, {}, StoreOutcome::Failed, 0, 0, 0},
      {"column count with equal counts 1136", {1136}, {}, StoreOutcome::Failed, 0, 0, 0},
      {"insert conflict, tried again", {1213}, {}, StoreOutcome::Stored, 0, 0, 1},
      // the record's own values refuse it
      {"duplicate key 1062", {1062}, {}, StoreOutcome::Rejected, 0, 0, 0},
      {"wrong value 1366", {1366}, {}, StoreOutcome::Rejected, 0, 0, 0},
      {"too long 1406", {1406}, {}, StoreOutcome::Rejected, 0, 0, 0},
      {"out of range 1264", {1264}, {}, StoreOutcome::Rejected, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeServer{};
    const Settings settings = FakeSettings("127.0.0.1,127.0.0.2");
    test::CapturedLog log;
    MySqlStore store(settings, log, {}, std::string("geslo"));
    store.UseClientApi(FakeApi());
    NoNotes notes;
    const QueuedEntry entry{"0123456789abcdef0123456789abcdef", 1};
    ASSERT_EQ(store.StoreQueued(Record(), entry, notes), StoreOutcome::Stored);
    const FakeServer before = fake;
    fake.executeFailures = c.executeFailures;
    fake.commitFailures = c.commitFailures;
    const QueuedEntry next{entry.queueId, 2};
    EXPECT_EQ(store.StoreQueued(Record(), next, notes), c.outcome);
    EXPECT_EQ(fake.connects - before.connects, c.connects);
    EXPECT_EQ(fake.closes - before.closes, c.closes);
    EXPECT_EQ(fake.commits - before.commits, c.commits);
  }
}

// The `host` setting: one server or a list, each with its own port or the
// `port` setting's.
TEST(MySqlFakeClientTest, HostListForms) {
  using Server = MySqlStore::Server;
  const struct {
    const char* text;
    std::optional<std::vector<Server>> servers;
  } cases[] = {
      {"db1", std::vector<Server>{{"db1", 3306}}},
      {"db1:3307", std::vector<Server>{{"db1", 3307}}},
      {"10.0.0.1, 10.0.0.2:3310 ,db3",
       std::vector<Server>{{"10.0.0.1", 3306}, {"10.0.0.2", 3310}, {"db3", 3306}}},
      {"[::1]:3308,[fe80::1]", std::vector<Server>{{"::1", 3308}, {"fe80::1", 3306}}},
      {"::1", std::vector<Server>{{"::1", 3306}}},
      {"a,,b,", std::vector<Server>{{"a", 3306}, {"b", 3306}}},
      {"db1:port", std::nullopt},
      {"db1:70000", std::nullopt},
      {"db1:", std::nullopt},
      {":3306", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {" , ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MySqlStore::ParseServers(c.text, 3306), c.servers);
  }
}

// Servers are tried in order; one that cannot be reached is passed over,
// and after a lost connection the next one is tried first.
TEST(MySqlFakeClientTest, HostsAreTriedInOrderAndALostOneIsLeft) {
  fake = FakeServer{};
  static std::vector<std::string> tried;
  static std::vector<std::string> down;
  tried.clear();
  down = {"a"};
  MySqlApi api = FakeApi();
  api.realConnect = [](MYSQL* m, const char* host, const char*, const char*, const char*,
                       unsigned int, const char*, unsigned long) -> MYSQL* {
    tried.emplace_back(host);
    if (std::find(down.begin(), down.end(), host) != down.end()) {
      fake.code = CR_CONN_HOST_ERROR;
      fake.message = std::string("Can't connect to server on '") + host + "'";
      return nullptr;
    }
    ++fake.connects;
    return m;
  };
  const Settings settings = FakeSettings("a,b,c");
  test::CapturedLog log;
  MySqlStore store(settings, log, {}, std::string("geslo"));
  store.UseClientApi(api);
  ASSERT_TRUE(store.StoreRecordMySql(Record()));
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.Texts().front(), "Can't connect to server on 'a'");

  // b is lost during the insert: c is next, and the record is stored there.
  tried.clear();
  fake.executeFailures = {CR_SERVER_LOST};
  ASSERT_TRUE(store.StoreRecordMySql(Record()));
  EXPECT_EQ(tried, (std::vector<std::string>{"c"}));

  // Every server down: the record fails with the last one's message, and
  // each was tried once.
  tried.clear();
  down = {"a", "b", "c"};
  fake.executeFailures = {CR_SERVER_LOST};
  EXPECT_FALSE(store.StoreRecordMySql(Record()));
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace quorin
