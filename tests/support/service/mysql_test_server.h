// The MariaDB servers the MySQL tests talk to: the private server that
// scripts/test starts (scripts/test.d/mariadb.sh, its connection in the
// QUORIN_TEST_MYSQL_* variables), and servers of a test's own for tests that
// stop and start one (scripts/mariadb-test-server). Rows are read back with
// an independent client: python3-pymysql under /usr/bin/python3.
//
// Tests on the shared server run in parallel (ctest -j); each uses a table
// of its own (UniqueTableName).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorin/settings.h"
#include "support/test_support.h"

namespace quorin::test {

struct MySqlServer {
  std::string host;
  std::string port;
  std::string user;
  std::string pass;
  std::string database;
  std::string socket;
  std::string dir;  // the server's own folder (data, socket, log)
};

// The shared server from the environment, or nothing when it is not set.
std::optional<MySqlServer> MySqlServerFromEnvironment();

// True when running under CI (CI=true), where a missing server is a failure.
bool RunningUnderCi();

// Skips the test (locally) or fails it (under CI) when `server` is empty.
#define QUORIN_REQUIRE_MYSQL(server)                                                         \
  do {                                                                                       \
    if (!(server)) {                                                                         \
      if (::quorin::test::RunningUnderCi()) {                                                \
        FAIL() << "no test MariaDB server (QUORIN_TEST_MYSQL_* unset); scripts/test starts " \
                  "one";                                                                     \
      }                                                                                      \
      GTEST_SKIP() << "no test MariaDB server: run under scripts/test, or source "           \
                      "scripts/test.d/mariadb.sh first";                                     \
    }                                                                                        \
  } while (false)

// The settings of a MySQL store into `table` on `server`, the log switch
// on, keeping the newest `limit` rows (0: all).
Settings SettingsFor(const MySqlServer& server, const std::string& table, int limit = 0);

// "t_<test name>_<process id>": a table name no parallel test uses.
std::string UniqueTableName();

// Runs `sql` with the mariadb command-line client as the test user; returns
// its output (tab-separated rows without a header). Throws on failure.
std::string RunSql(const MySqlServer& server, const std::string& sql);

// The rows of `query`, read with pymysql: each value in its text form
// (str() of what pymysql returns), NULL as "<NULL>". Throws on failure.
using Rows = std::vector<std::vector<std::string>>;
Rows QueryRows(const MySqlServer& server, const std::string& query);

// The NAME=VALUE lines of a helper script's output (the servers' and the
// cluster's connections); other lines are left out.
std::map<std::string, std::string> ScriptVariables(const std::string& output);

// A server of the test's own, in a fresh folder; stopped and removed with
// the object.
class OwnMySqlServer {
 public:
  OwnMySqlServer();
  ~OwnMySqlServer();
  OwnMySqlServer(const OwnMySqlServer&) = delete;
  OwnMySqlServer& operator=(const OwnMySqlServer&) = delete;

  const MySqlServer& Server() const { return server_; }
  void Stop();
  void Start();
  // Runs `sql` as the server's administrator (over its socket).
  std::string Admin(const std::string& sql);

 private:
  TestFolder folder_;
  std::string script_;
  MySqlServer server_;
};

}  // namespace quorin::test
