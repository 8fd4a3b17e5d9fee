// The MySQL store's connection: the host list and port from the settings,
// the client library loaded, a connection opened to the first server that
// answers, a cluster node's readiness checked, and the connection given up.
#include <errmsg.h>

#include <charconv>
#include <utility>

#include "mysql_errors.h"
#include "mysql_store.h"
#include "quorin/text_util.h"

namespace quorin {

using namespace mysql_errors;

namespace {

// Time-outs of the connection: a server that hangs (frozen, a dead peer
// without a reset) makes the store fail within these, as a stopped one does,
// instead of holding the record and everything behind it. Connector/C reads
// and writes each packet within them.
constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr unsigned kReadTimeoutSeconds = 10;
constexpr unsigned kWriteTimeoutSeconds = 10;

std::string TrimBlanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') {
    --end;
  }
  return text.substr(begin, end - begin);
}

// The port as the connection takes it: a decimal whole number 0..65535.
bool ParsePort(const std::string& text, unsigned& port) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
  }
  unsigned value = 0;
  const auto [next, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || next != end || begin == end || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

}  // namespace

std::optional<std::vector<MySqlStore::Server>> MySqlStore::ParseServers(const std::string& hosts,
                                                                        unsigned port) {
  std::vector<Server> servers;
  std::size_t start = 0;
  while (start <= hosts.size()) {
    std::size_t comma = hosts.find(',', start);
    if (comma == std::string::npos) {
      comma = hosts.size();
    }
    const std::string entry = TrimBlanks(hosts.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) {
      continue;
    }
    Server server{entry, port};
    std::string portText;
    if (entry.front() == '[') {
      // [IPv6] or [IPv6]:port
      const std::size_t close = entry.find(']');
      if (close == std::string::npos || close == 1) {
        return std::nullopt;
      }
      server.host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') {
          return std::nullopt;
        }
        portText = entry.substr(close + 2);
        if (portText.empty()) {
          return std::nullopt;
        }
      }
    } else if (const std::size_t colon = entry.find(':');
               colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      // name:port; a bare IPv6 address (several colons) has no port
      server.host = entry.substr(0, colon);
      portText = entry.substr(colon + 1);
      if (server.host.empty() || portText.empty()) {
        return std::nullopt;
      }
    }
    if (!portText.empty() && !ParsePort(portText, server.port)) {
      return std::nullopt;
    }
    servers.push_back(server);
  }
  if (servers.empty()) {
    return std::nullopt;
  }
  return servers;
}

bool MySqlStore::SettingsComplete(bool log) {
  const std::pair<const std::string*, const char*> checks[] = {
      {&settings_.sqlHost, "Prazen SQL host"},     {&settings_.sqlPort, "Prazen SQL port"},
      {&settings_.sqlDatabase, "Prazna SQL baza"}, {&settings_.sqlTable, "Prazna SQL tabela"},
      {&settings_.sqlUser, "Prazen SQL user"},     {&pass_, "Prazen SQL pass"},
  };
  for (const auto& [value, line] : checks) {
    if (value->empty()) {
      if (log) {
        Log(line);
      }
      return false;
    }
  }
  return true;
}

bool MySqlStore::LoadClient(bool log) {
  if (!loaded_) {
    std::string failure;
    if (!LoadMySqlClient(programFolder_, api_, failure)) {
      if (log) {
        Log(failure);
      }
      return false;
    }
    loaded_ = true;
  }
  return true;
}

void MySqlStore::Connect() {
  if (connection_ != nullptr) {
    if (mark_ == Mark::Unknown) {
      PrepareMark();
    }
    return;
  }
  unsigned port = 0;
  if (!ParsePort(settings_.sqlPort, port)) {
    throw Failure("\"" + settings_.sqlPort + "\" is an invalid integer", 0, false);
  }
  const auto servers = ParseServers(settings_.sqlHost, port);
  if (!servers) {
    throw Failure("\"" + settings_.sqlHost + "\" is an invalid host list", 0, false);
  }
  api_.serverInit(0, nullptr, nullptr);
  const std::size_t count = servers->size();
  for (std::size_t tried = 0;; ++tried) {
    const std::size_t index = (nextServer_ + tried) % count;
    try {
      connection_ = OpenServer((*servers)[index]);
      server_ = index;
      nextServer_ = index;
      break;
    } catch (const Failure& failure) {
      if (tried + 1 >= count) {
        nextServer_ = (index + 1) % count;
        throw;
      }
      Log(failure.what());  // the last one is logged by the caller
    }
  }
  // Whether the mark table is there is asked anew on each connection.
  if (mark_ == Mark::Kept) {
    mark_ = Mark::Unknown;
  }
  PrepareMark();
}

MYSQL* MySqlStore::OpenServer(const Server& server) {
  MYSQL* connection = api_.init(nullptr);
  if (connection == nullptr) {
    throw Failure("MySQL client: out of memory", CR_OUT_OF_MEMORY, false);
  }
  // utf8mb4 holds every character an operator may type into a fixed text.
  api_.options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  api_.options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
  api_.options(connection, MYSQL_OPT_READ_TIMEOUT, &kReadTimeoutSeconds);
  api_.options(connection, MYSQL_OPT_WRITE_TIMEOUT, &kWriteTimeoutSeconds);
  if (api_.realConnect(connection, server.host.c_str(), settings_.sqlUser.c_str(), pass_.c_str(),
                       settings_.sqlDatabase.c_str(), server.port, nullptr, 0) == nullptr) {
    Failure failure(api_.error(connection), api_.errorCode(connection), false);
    api_.close(connection);
    throw failure;
  }
  try {
    // Each record is one transaction, ended by its commit or its rollback;
    // a connection that would commit each statement by itself is not used.
    if (api_.autocommit(connection, 0) != 0) {
      throw Failure(api_.error(connection), api_.errorCode(connection), false);
    }
    // The trim deletes a range of ids: under the default isolation it would
    // lock the gaps too, and other services' inserts and trims (and, on a
    // cluster, the write sets applied from other nodes) would wait on those
    // locks. Nothing here needs more than reading committed rows.
    const std::string isolation = "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
    if (api_.realQuery(connection, isolation.data(), isolation.size()) != 0) {
      throw Failure(api_.error(connection), api_.errorCode(connection), false);
    }
    CheckClusterNode(connection, server);
  } catch (...) {
    api_.close(connection);
    throw;
  }
  return connection;
}

// On a Galera node (wsrep_on), the node must be ready and in the primary
// component: a node cut off from the others refuses every statement (1047),
// or worse, would read old data. SHOW is answered even then.
void MySqlStore::CheckClusterNode(MYSQL* connection, const Server& server) {
  cluster_ = false;
  bool on = false;
  for (const auto& [name, value] : QueryPairs(connection, "SHOW VARIABLES LIKE 'wsrep\\_on'")) {
    on = on || value == "ON" || value == "1";
  }
  if (!on) {
    return;
  }
  std::string ready;
  std::string status;
  for (const auto& [name, value] :
       QueryPairs(connection,
                  "SHOW STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_cluster_status')")) {
    if (name == "wsrep_ready") {
      ready = value;
    } else if (name == "wsrep_cluster_status") {
      status = value;
    }
  }
  if (ready != "ON" || status != "Primary") {
    throw Failure("Vozlišče " + server.host + ":" + std::to_string(server.port) +
                      " ni pripravljeno (wsrep_ready=" + ready +
                      ", wsrep_cluster_status=" + status + ")",
                  kNodeNotReady, false);
  }
  cluster_ = true;
}

std::vector<std::pair<std::string, std::string>> MySqlStore::QueryPairs(
    MYSQL* connection, const std::string& statement) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (api_.realQuery(connection, statement.data(), statement.size()) != 0) {
    throw Failure(api_.error(connection), api_.errorCode(connection), false);
  }
  MYSQL_RES* result = api_.storeResult(connection);
  if (result == nullptr) {
    if (api_.errorCode(connection) != 0) {
      throw Failure(api_.error(connection), api_.errorCode(connection), false);
    }
    return pairs;
  }
  while (MYSQL_ROW row = api_.fetchRow(result)) {
    if (row[0] != nullptr && row[1] != nullptr) {
      pairs.emplace_back(row[0], row[1]);
    }
  }
  api_.freeResult(result);
  return pairs;
}

void MySqlStore::Disconnect() {
  CloseInsert();
  if (connection_ != nullptr) {
    api_.close(connection_);
    connection_ = nullptr;
  }
  transactionStarted_ = false;
}

void MySqlStore::ThrowConnectionFailure(bool atCommit) {
  throw Failure(api_.error(connection_), api_.errorCode(connection_), atCommit);
}

void MySqlStore::LeaveServer() {
  if (connection_ != nullptr) {
    nextServer_ = server_ + 1;  // wrapped at the next connection
  }
  Disconnect();
}

}  // namespace quorin
