// The MySQL store's failure paths that a real server does not give on cue,
// through a table of fake client functions: which failures are retried, and
// that a connection whose state is unknown is closed, not reused.
#include <errmsg.h>
#include <gtest/gtest.h>

#include <deque>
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
    Settings settings;
    settings.logOn = true;
    settings.target = "MySQL 5.6";
    settings.sqlHost = "127.0.0.1";
    settings.sqlPort = "3306";
    settings.sqlDatabase = settings.sqlTable = settings.sqlUser = "t";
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

}  // namespace
}  // namespace quorin
