/*
 * Gives the MySQL tests a MariaDB server and reads back what was stored, by running command-line
 * programs through the shell. The connection comes either from environment variables or from the
 * NAME=VALUE lines a helper script prints; both fill a MySqlServer, which SettingsFor turns into
 * service settings and RunSql and QueryRows into quoted command lines. OwnMySqlServer passes one
 * folder to every script call, which is how up, stop and start mean the same server. A failed
 * command throws with its output, except in Stop.
 */
#include "support/service/mysql_test_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace quorin::test {

namespace {

// An unset variable and an empty one both give "", so callers need to test only for empty; a
// std::string must not be built from the null getenv returns.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string HelperScript() {
  return std::string(QUORIN_SOURCE_DIR) + "/scripts/mariadb-test-server";
}

// Reads the rows of `query` and prints them one per line, each value as
// "x" and its UTF-8 in hexadecimal (so blanks, newlines and quotes survive),
// "-" for NULL.
constexpr const char* kReader = R"(
import sys, pymysql
host, port, user, password, database, query = sys.argv[1:7]
connection = pymysql.connect(host=host, port=int(port), user=user, password=password,
                             database=database, charset="utf8mb4")
with connection.cursor() as cursor:
    cursor.execute(query)
    for row in cursor.fetchall():
        print(" ".join("-" if v is None else "x" + str(v).encode("utf-8").hex() for v in row))
connection.rollback()
connection.close()
)";

// Two digits make one byte: "4b67" gives "Kg". Empty input gives an empty text.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

bool RunningUnderCi() {
  return Env("CI") == "true";
}

std::optional<MySqlServer> MySqlServerFromEnvironment() {
  MySqlServer server;
  server.host = Env("QUORIN_TEST_MYSQL_HOST");
  server.port = Env("QUORIN_TEST_MYSQL_PORT");
  server.user = Env("QUORIN_TEST_MYSQL_USER");
  server.pass = Env("QUORIN_TEST_MYSQL_PASS");
  server.database = Env("QUORIN_TEST_MYSQL_DB");
  server.socket = Env("QUORIN_TEST_MYSQL_SOCKET");
  server.dir = Env("QUORIN_TEST_MYSQL_DIR");
  // The password may be empty, and the socket and folder may be missing too: RunSql and QueryRows
  // connect by host and port.
  if (server.host.empty() || server.port.empty() || server.user.empty() ||
      server.database.empty()) {
    return std::nullopt;
  }
  return server;
}

Settings SettingsFor(const MySqlServer& server, const std::string& table, int limit) {
  Settings settings;
  settings.logOn = true;
  settings.target = "MySQL 5.6";
  settings.sqlHost = server.host;
  settings.sqlPort = server.port;
  settings.sqlDatabase = server.database;
  settings.sqlTable = table;
  settings.sqlUser = server.user;
  settings.sqlPass = server.pass;
  settings.sqlLimit = limit;
  return settings;
}

std::string UniqueTableName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "t_";
  // Outside a running test, such as in a suite's set-up, there is no test info and the name
  // becomes "t_test_<pid>".
  name += info != nullptr ? info->name() : "test";
  for (char& c : name) {
    // Names of parameterized tests hold a slash: "Stores/0" becomes "Stores_0", usable in SQL
    // without quoting.
    if (c == '/') {
      c = '_';
    }
  }
  return name + "_" + std::to_string(::getpid());
}

std::string RunSql(const MySqlServer& server, const std::string& sql) {
  // The password travels in the command's environment, not among its arguments. --no-defaults has
  // to come first for the client to accept it.
  const std::string command =
      "MYSQL_PWD=" + ShellQuote(server.pass) +
      " mariadb --no-defaults --batch --skip-column-names --host=" + ShellQuote(server.host) +
      " --port=" + ShellQuote(server.port) + " --user=" + ShellQuote(server.user) +
      " --default-character-set=utf8mb4 " + ShellQuote(server.database) + " -e " + ShellQuote(sql);
  const CommandResult result = RunCommand(command);
  if (result.status != 0) {
    throw std::runtime_error("mariadb failed: " + result.output + "\nSQL: " + sql);
  }
  return result.output;
}

Rows QueryRows(const MySqlServer& server, const std::string& query) {
  // With -c the script's sys.argv[1:7] are the six words after it, so their order here must match
  // the unpacking in kReader.
  const std::string command = "/usr/bin/python3 -c " + ShellQuote(kReader) + " " +
                              ShellQuote(server.host) + " " + ShellQuote(server.port) + " " +
                              ShellQuote(server.user) + " " + ShellQuote(server.pass) + " " +
                              ShellQuote(server.database) + " " + ShellQuote(query);
  const CommandResult result = RunCommand(command);
  if (result.status != 0) {
    throw std::runtime_error("pymysql failed: " + result.output + "\nSQL: " + query);
  }
  Rows rows;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::istringstream values(line);
    std::string value;
    while (values >> value) {
      // The leading "x" keeps an empty value visible as a word of its own; without it >> would
      // skip the value and shift the row. A stored "-" arrives as "x2d", so it is not taken for
      // NULL.
      row.push_back(value == "-" ? "<NULL>" : FromHex(value.substr(1)));
    }
    rows.push_back(row);
  }
  return rows;
}

std::map<std::string, std::string> ScriptVariables(const std::string& output) {
  std::map<std::string, std::string> variables;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Split at the first '=', so a value may itself contain one.
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      variables[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return variables;
}

OwnMySqlServer::OwnMySqlServer() : script_(HelperScript()) {
  const CommandResult result =
      RunCommand(ShellQuote(script_) + " up " + ShellQuote(folder_.Path()));
  if (result.status != 0) {
    throw std::runtime_error("cannot start a MariaDB server: " + result.output);
  }
  std::map<std::string, std::string> variables = ScriptVariables(result.output);
  // operator[] gives "" for a name the script did not print, so a missing line shows up in the
  // port check below.
  server_.host = variables["QUORIN_TEST_MYSQL_HOST"];
  server_.port = variables["QUORIN_TEST_MYSQL_PORT"];
  server_.user = variables["QUORIN_TEST_MYSQL_USER"];
  server_.pass = variables["QUORIN_TEST_MYSQL_PASS"];
  server_.database = variables["QUORIN_TEST_MYSQL_DB"];
  server_.socket = variables["QUORIN_TEST_MYSQL_SOCKET"];
  server_.dir = variables["QUORIN_TEST_MYSQL_DIR"];
  if (server_.port.empty()) {
    throw std::runtime_error("the MariaDB helper gave no connection: " + result.output);
  }
}

OwnMySqlServer::~OwnMySqlServer() {
  Stop();
}

void OwnMySqlServer::Stop() {
  // The result is dropped on purpose of use in the destructor, which must not throw and which also
  // runs after a test has already stopped the server.
  RunCommand(ShellQuote(script_) + " stop " + ShellQuote(folder_.Path()));
}

void OwnMySqlServer::Start() {
  // server_ is not read again, so the connection handed out earlier holds only if the script
  // brings the server back on the same port and socket.
  const CommandResult result =
      RunCommand(ShellQuote(script_) + " start " + ShellQuote(folder_.Path()));
  if (result.status != 0) {
    throw std::runtime_error("cannot start the MariaDB server again: " + result.output);
  }
}

std::string OwnMySqlServer::Admin(const std::string& sql) {
  // The shell expands $(id -un) to the account running the tests, and the login goes over the
  // socket without a password. No database is selected, so `sql` has to name the one it means.
  const CommandResult result =
      RunCommand("mariadb --no-defaults --batch --skip-column-names --protocol=socket --socket=" +
                 ShellQuote(server_.socket) + " --user=\"$(id -un)\" -e " + ShellQuote(sql));
  if (result.status != 0) {
    throw std::runtime_error("mariadb (admin) failed: " + result.output + "\nSQL: " + sql);
  }
  return result.output;
}

}  // namespace quorin::test
