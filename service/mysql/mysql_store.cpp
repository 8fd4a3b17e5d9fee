#include "mysql_store.h"

#include <errmsg.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "quorin/text_util.h"

namespace quorin {

namespace {

// Time-outs of the connection: a server that hangs (frozen, a dead peer
// without a reset) makes the store fail within these, as a stopped one does,
// instead of holding the record and everything behind it. Connector/C reads
// and writes each packet within them.
constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr unsigned kReadTimeoutSeconds = 10;
constexpr unsigned kWriteTimeoutSeconds = 10;

// Server error codes that mean the server has ended this connection.
constexpr unsigned kServerShutdown = 1053;      // ER_SERVER_SHUTDOWN
constexpr unsigned kConnectionKilled = 1927;    // ER_CONNECTION_KILLED (MariaDB)
constexpr unsigned kInteractionTimeout = 4031;  // ER_CLIENT_INTERACTION_TIMEOUT (MySQL 8)

// Server errors that refuse the record for what its values hold: trying it
// again cannot help. They count only when the insert itself gives them.
// Errors of the table, the server or the rights (an unknown column 1054 or
// table 1146, a column without a default 1364, a field named twice in the
// settings 1110, read-only 1290, a full table 1114, access denied 1142)
// are not among them: the record waits until they are mended.
bool MeansRecordRejected(unsigned code) {
  switch (code) {
    case 1048:  // ER_BAD_NULL_ERROR
    case 1062:  // ER_DUP_ENTRY
    case 1264:  // ER_WARN_DATA_OUT_OF_RANGE
    case 1265:  // WARN_DATA_TRUNCATED
    case 1292:  // ER_TRUNCATED_WRONG_VALUE
    case 1366:  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD
    case 1406:  // ER_DATA_TOO_LONG
      return true;
    default:
      return false;
  }
}

// A cluster aborted the transaction (a certification failure, a conflict
// with a write set applied from another node): it is rolled back whole.
constexpr unsigned kDeadlock = 1213;  // ER_LOCK_DEADLOCK
// The node is not ready or has left the primary component.
constexpr unsigned kNodeNotReady = 1047;  // ER_UNKNOWN_COM_ERROR
constexpr unsigned kMissingTable = 1146;  // ER_NO_SUCH_TABLE

// The user may read the mark table (made by the administrator, or by
// another user) but not write it.
bool MeansDenied(unsigned code) {
  return code == 1142 || code == 1143 || code == 1044;  // table, column, database access
}

bool IsQueueId(const std::string& id) {
  if (id.empty() || id.size() > 32) {
    return false;
  }
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool MeansConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_LOST_EXTENDED || code == kServerShutdown || code == kConnectionKilled ||
         code == kInteractionTimeout;
}

// Whether a failed commit may still have been committed: only when the
// answer did not arrive. A server's error answer to the commit (1213, 1047,
// 1180, ...) is a rollback it has done. The client library's own errors
// other than a lost connection (2000..2999) are rare at a commit and are
// taken as unknown too: a guess could store the record twice.
//
// One exception on a Galera node: "error during commit" (1180) is what a
// node answers when it loses the primary component while the write set is
// on its way, and that write set may still be delivered and applied when
// the component forms again (seen in the cluster tests: a record stored
// twice). A certification failure (1213) and a node that was not ready
// before the commit (1047) stay definite rollbacks.
constexpr unsigned kErrorDuringCommit = 1180;  // ER_ERROR_DURING_COMMIT

bool CommitOutcomeUnknown(unsigned code, bool clusterNode) {
  return MeansConnectionLost(code) || (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (clusterNode && code == kErrorDuringCommit);
}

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

// A failed step of a store, with the client library's message and code.
// `ofRecord`: the insert failed for what the record's values hold.
struct MySqlStore::Failure : std::runtime_error {
  Failure(const std::string& message, unsigned errorCode, bool duringCommit, bool record = false)
      : std::runtime_error(message), code(errorCode), atCommit(duringCommit), ofRecord(record) {}
  unsigned code;
  bool atCommit;
  bool ofRecord;
  bool markDenied = false;  // the mark could not be written for want of rights
};

std::optional<std::string> SqlPassFromEnvironment() {
  const char* value = std::getenv("QUORIN_SQL_PASS");
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

MySqlStore::MySqlStore(const Settings& settings, LogSink& log, std::filesystem::path programFolder,
                       std::optional<std::string> passOverride)
    : settings_(settings),
      log_(log),
      programFolder_(std::move(programFolder)),
      pass_(passOverride ? std::move(*passOverride) : settings.sqlPass) {}

MySqlStore::~MySqlStore() {
  Disconnect();
}

std::string MySqlStore::QuoteIdentifier(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    if (c == '`') {
      out += '`';
    }
    out += c;
  }
  out += '`';
  return out;
}

std::string MySqlStore::RetentionSetStatement(const std::string& table, int limit) {
  // Only a largest id above the limit gives a bound: the subtraction is then
  // never below zero, which an UNSIGNED id column (the usual auto-increment
  // type) refuses as out of range. Otherwise the bound is NULL and nothing
  // is deleted, as with too few rows to trim.
  const std::string keep = std::to_string(limit);
  return "SET @quorin_keep_from = (SELECT CASE WHEN MAX(`id`) > " + keep + " THEN MAX(`id`) - " +
         keep + " END FROM " + QuoteIdentifier(table) + ")";
}

std::string MySqlStore::RetentionDeleteStatement(const std::string& table) {
  return "DELETE FROM " + QuoteIdentifier(table) + " WHERE `id` < @quorin_keep_from";
}

std::string MySqlStore::InsertStatement(const std::string& table, const OutputRecord& record) {
  // The columns and the values are listed independently, as the record forms
  // them; when their numbers differ the server rejects the statement.
  std::string columns;
  std::string values;
  for (int i = 1; i <= kFieldSlots; ++i) {
    const FieldSlot& slot = record.field[i];
    if (!slot.name.empty()) {
      if (!columns.empty()) {
        columns += ',';
      }
      columns += QuoteIdentifier(slot.name);
    }
    if (slot.sqlValue.type != SqlValue::Type::None) {
      values += values.empty() ? "?" : ",?";
    }
  }
  return "INSERT INTO " + QuoteIdentifier(table) + " (" + columns + ") VALUES (" + values + ")";
}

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

StoreOutcome MySqlStore::StoreQueued(const OutputRecord& record, const QueuedEntry& entry,
                                     CommitNotes& notes) {
  if (!IsQueueId(entry.queueId)) {
    return StoreRecordMySql(record) ? StoreOutcome::Stored : StoreOutcome::Failed;
  }
  entry_ = &entry;
  notes_ = &notes;
  bool stored = false;
  try {
    stored = StoreRecordMySql(record);
  } catch (...) {
    entry_ = nullptr;
    notes_ = nullptr;
    throw;
  }
  entry_ = nullptr;
  notes_ = nullptr;
  if (stored) {
    return StoreOutcome::Stored;
  }
  if (lastFailureAtCommit_) {
    return StoreOutcome::Uncertain;
  }
  return lastFailureOfRecord_ ? StoreOutcome::Rejected : StoreOutcome::Failed;
}

GroupOutcome MySqlStore::StoreQueuedGroup(const std::vector<QueuedItem>& group,
                                          CommitNotes& notes) {
  if (group.size() == 1 || !IsQueueId(group.front().entry.queueId)) {
    return RecordStore::StoreQueuedGroup(group, notes);
  }
  std::vector<const OutputRecord*> records;
  records.reserve(group.size());
  for (const QueuedItem& item : group) {
    records.push_back(item.record);
  }
  // One transaction: the retention, every insert and the mark of the
  // group's last entry.
  std::vector<std::uint64_t> numbers;
  numbers.reserve(group.size());
  for (const QueuedItem& item : group) {
    numbers.push_back(item.entry.number);
  }
  group_ = &records;
  groupNumbers_ = std::move(numbers);
  groupWritten_ = 0;
  StoreOutcome outcome = StoreOutcome::Failed;
  try {
    outcome = StoreQueued(*records.front(), group.back().entry, notes);
  } catch (...) {
    group_ = nullptr;
    throw;
  }
  group_ = nullptr;
  if (outcome != StoreOutcome::Stored) {
    return {0, outcome};  // the first record's own outcome, or the group's
  }
  if (refusedInGroup_) {
    // The record after those stored: the server refused its values.
    lastFailureCode_ = *refusedInGroup_;
    lastFailureOfRecord_ = true;
    return {groupWritten_, StoreOutcome::Rejected};
  }
  return {groupWritten_, StoreOutcome::Failed};
}

Delivery MySqlStore::FindDelivery(const OutputRecord& record, const QueuedEntry& entry,
                                  const std::optional<std::string>& note) {
  return FindGroupDelivery(record, entry, note).delivery;
}

GroupDelivery MySqlStore::FindGroupDelivery(const OutputRecord&, const QueuedEntry& entry,
                                            const std::optional<std::string>& note) {
  const auto answer = [&](Delivery delivery) { return GroupDelivery{delivery, entry.number}; };
  // The store that follows logs what is missing; the question adds no
  // second line for the same record.
  if (!IsQueueId(entry.queueId) || !SettingsComplete(false) || !LoadClient(false)) {
    return answer(note ? Delivery::Unknown : Delivery::NotStored);
  }
  try {
    Connect();
    if (mark_ != Mark::Kept) {
      return answer(note ? Delivery::Unknown : Delivery::NotStored);
    }
    const std::optional<std::uint64_t> delivered = DeliveredMark(entry.queueId);
    if (delivered && *delivered >= entry.number) {
      // A group's mark is its last entry: every entry up to it is stored.
      return {Delivery::Stored, *delivered};
    }
    // A note is left only for a record stored without the mark (the table
    // was not there then): the mark cannot tell about that one.
    return answer(note ? Delivery::Unknown : Delivery::NotStored);
  } catch (const Failure& failure) {
    Log(failure.what());
    if (failure.code == kMissingTable) {
      mark_ = Mark::Unknown;
    }
    AbandonTransaction(MeansConnectionLost(failure.code) || failure.code == kNodeNotReady);
    return answer(Delivery::TryLater);
  }
}

// The last entry of the queue `queueId` delivered, from the mark table.
std::optional<std::uint64_t> MySqlStore::DeliveredMark(const std::string& queueId) {
  const std::string query =
      "SELECT `zadnji` FROM " + QuoteIdentifier(kMarkTable) + " WHERE `vrsta` = '" + queueId + "'";
  transactionStarted_ = true;
  if (cluster_) {
    // On a cluster node, a write set certified elsewhere may not be applied
    // here yet: the read waits until it is, so a stored record never reads
    // as missing.
    Execute("SET SESSION wsrep_sync_wait = 1");
  }
  Execute(query);
  MYSQL_RES* result = api_.storeResult(connection_);
  if (result == nullptr) {
    ThrowConnectionFailure();
  }
  std::optional<std::uint64_t> delivered;
  if (MYSQL_ROW row = api_.fetchRow(result); row != nullptr && row[0] != nullptr) {
    delivered = std::strtoull(row[0], nullptr, 10);
  }
  api_.freeResult(result);
  if (cluster_) {
    Execute("SET SESSION wsrep_sync_wait = 0");
  }
  AbandonTransaction(false);  // ends the reading transaction
  return delivered;
}

// The mark table: created when missing; a user who may not create it may
// still find it made by the administrator. Decided again on every new
// connection and whenever the table has gone missing.
void MySqlStore::PrepareMark() {
  const std::string create = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(kMarkTable) +
                             " (`vrsta` CHAR(32) NOT NULL PRIMARY KEY,"
                             " `zadnji` BIGINT UNSIGNED NOT NULL) ENGINE=InnoDB";
  if (api_.realQuery(connection_, create.data(), create.size()) == 0) {
    mark_ = Mark::Kept;
    return;
  }
  std::string message = api_.error(connection_);
  const unsigned code = api_.errorCode(connection_);
  if (MeansConnectionLost(code) || code == kNodeNotReady) {
    ThrowConnectionFailure();
  }
  const std::string probe =
      "SELECT `vrsta`, `zadnji` FROM " + QuoteIdentifier(kMarkTable) + " LIMIT 0";
  if (api_.realQuery(connection_, probe.data(), probe.size()) == 0) {
    if (MYSQL_RES* result = api_.storeResult(connection_)) {
      api_.freeResult(result);
    }
    api_.rollback(connection_);
    mark_ = Mark::Kept;
    return;
  }
  api_.rollback(connection_);
  if (mark_ != Mark::Unavailable) {
    Log("Tabele " + std::string(kMarkTable) +
        " ni mogoče ustvariti, zato zapisa, ki ga prekine izpad, ne bo mogoče preveriti: " +
        message);
  }
  mark_ = Mark::Unavailable;
}

bool MySqlStore::StoreRecordMySql(const OutputRecord& record) {
  lastFailureCode_ = 0;
  lastFailureAtCommit_ = false;
  lastFailureOfRecord_ = false;
  if (!SettingsComplete()) {
    lastFailureCode_ = CR_UNKNOWN_ERROR;
    return false;
  }
  if (!LoadClient()) {
    lastFailureCode_ = CR_UNKNOWN_ERROR;
    return false;
  }
  int reconnects = 0;
  int conflicts = 0;
  bool markDropped = false;
  for (;;) {
    const bool hadConnection = connection_ != nullptr;
    try {
      try {
        Connect();
        WriteRecord(record);
      } catch (const Failure& failure) {
        const bool lost = MeansConnectionLost(failure.code);
        const bool leaveServer = lost || failure.code == kNodeNotReady;
        const bool unknown = failure.atCommit && CommitOutcomeUnknown(failure.code, cluster_);
        Log(failure.what());
        if (failure.code == kMissingTable) {
          mark_ = Mark::Unknown;  // it may be the mark table that went missing
        }
        AbandonTransaction(leaveServer || unknown);
        if (failure.markDenied && mark_ == Mark::Kept && !markDropped) {
          markDropped = true;
          // Stored without the mark from now on (until a new connection
          // finds it writable), at once.
          mark_ = Mark::Unavailable;
          Log("Tabele " + std::string(kMarkTable) +
              " ni mogoče pisati, zato zapisa, ki ga prekine izpad, ne bo mogoče preveriti");
          continue;
        }
        if (unknown) {
          // The commit may have reached the server: trying again could
          // store the record twice.
          lastFailureCode_ = failure.code;
          lastFailureAtCommit_ = true;
          return false;
        }
        // Everything below was rolled back (by the server, or here).
        if (failure.code == kDeadlock && conflicts < kConflictRetries) {
          ++conflicts;
          continue;
        }
        if (leaveServer && hadConnection && reconnects == 0) {
          ++reconnects;
          continue;
        }
        lastFailureCode_ = failure.code;
        lastFailureOfRecord_ = failure.ofRecord;
        return false;
      }
    } catch (...) {
      // Whatever else broke off the record (memory) must not leave its
      // statements for the next commit either.
      AbandonTransaction(false);
      throw;
    }
    for (std::size_t i = 0; i < groupWritten_; ++i) {
      Log("MYSQL OK");
    }
    storedSinceTrim_ += static_cast<int>(groupWritten_);
    if (settings_.sqlLimit > 0 && settings_.sqlTrimEvery > 0 &&
        storedSinceTrim_ >= settings_.sqlTrimEvery) {
      storedSinceTrim_ = 0;
      TrimSeparately();
    }
    return true;
  }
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

void MySqlStore::TrimTable(bool inRecordTransaction) {
  Execute(RetentionSetStatement(settings_.sqlTable, settings_.sqlLimit));
  Execute(RetentionDeleteStatement(settings_.sqlTable));
  if (inRecordTransaction) {
    Log("Brisanje zapisov, ohranjam zadnjih: " + std::to_string(settings_.sqlLimit));
  }
}

// The trim in a transaction of its own, after the record is committed. A
// conflict with another node's trim of the same rows is tried again; any
// other failure is logged and left for the next trim (the record is stored).
void MySqlStore::TrimSeparately() {
  for (int attempt = 0;; ++attempt) {
    try {
      transactionStarted_ = true;
      TrimTable(false);
      if (api_.commit(connection_) != 0) {
        ThrowConnectionFailure(true);
      }
      transactionStarted_ = false;
      Log("Brisanje zapisov, ohranjam zadnjih: " + std::to_string(settings_.sqlLimit));
      return;
    } catch (const Failure& failure) {
      Log(failure.what());
      AbandonTransaction(MeansConnectionLost(failure.code) || failure.code == kNodeNotReady ||
                         (failure.atCommit && CommitOutcomeUnknown(failure.code, cluster_)));
      if (failure.code != kDeadlock || attempt + 1 >= kConflictRetries || connection_ == nullptr) {
        return;
      }
    }
  }
}

void MySqlStore::WriteRecord(const OutputRecord& record) {
  transactionStarted_ = true;
  if (settings_.sqlLimit > 0 && settings_.sqlTrimEvery <= 0) {
    TrimTable(true);
  }
  // A group goes whole only under the mark, which tells after a crash how
  // far it went; without it, each record alone with its note.
  const bool whole = group_ != nullptr && entry_ != nullptr && mark_ == Mark::Kept;
  std::uint64_t markNumber = entry_ != nullptr ? entry_->number : 0;
  groupWritten_ = 1;
  refusedInGroup_.reset();
  if (whole) {
    groupWritten_ = 0;
    for (const OutputRecord* member : *group_) {
      if (groupWritten_ > 0) {
        Execute("SAVEPOINT quorin_zapis");
      }
      try {
        Insert(*member);
      } catch (const Failure& failure) {
        if (!failure.ofRecord || groupWritten_ == 0) {
          throw;
        }
        // Only this record's values: the records before it are committed
        // under their own mark, and this one is handed back refused.
        Log(failure.what());
        CloseInsert();
        Execute("ROLLBACK TO SAVEPOINT quorin_zapis");
        refusedInGroup_ = failure.code;
        break;
      }
      ++groupWritten_;
    }
    markNumber = groupNumbers_[groupWritten_ - 1];
  } else {
    Insert(record);
  }
  if (entry_ != nullptr) {
    if (mark_ == Mark::Kept) {
      try {
        Execute("INSERT INTO " + QuoteIdentifier(kMarkTable) + " (`vrsta`, `zadnji`) VALUES ('" +
                entry_->queueId + "', " + std::to_string(markNumber) +
                ") ON DUPLICATE KEY UPDATE `zadnji` = VALUES(`zadnji`)");
      } catch (Failure& failure) {
        failure.markDenied = MeansDenied(failure.code);
        throw;
      }
    } else if (notes_ != nullptr) {
      notes_->Note({});  // a crash from here on cannot be told
    }
  }
  if (api_.commit(connection_) != 0) {
    ThrowConnectionFailure(true);
  }
  transactionStarted_ = false;
}

void MySqlStore::Execute(const std::string& statement) {
  if (api_.realQuery(connection_, statement.data(), statement.size()) != 0) {
    ThrowConnectionFailure();
  }
}

void MySqlStore::Insert(const OutputRecord& record) {
  // Columns and values pair up by position. When their numbers differ the
  // server rejects the insert; when they are equal but a named field lacks
  // a value while an unnamed one has one, every value after the gap would
  // land in the wrong column: such a record is refused here.
  int names = 0;
  int values = 0;
  bool paired = true;
  for (int i = 1; i <= kFieldSlots; ++i) {
    const bool named = !record.field[i].name.empty();
    const bool valued = record.field[i].sqlValue.type != SqlValue::Type::None;
    names += named ? 1 : 0;
    values += valued ? 1 : 0;
    paired = paired && named == valued;
  }
  if (names == values && !paired) {
    throw Failure("Polja in vrednosti se ne ujemajo, ne zapisujem: " + record.columnList + " : " +
                      record.valueList,
                  0, false, true);
  }
  // Names and values of different count: the server refuses the insert
  // (1136), and that is the record's fault (a message that lacks a value).
  insertCountsDiffer_ = names != values;
  const std::string text = InsertStatement(settings_.sqlTable, record);
  if (insert_ == nullptr || text != insertText_) {
    CloseInsert();
    insert_ = api_.stmtInit(connection_);
    if (insert_ == nullptr) {
      ThrowConnectionFailure();
    }
    if (api_.stmtPrepare(insert_, text.data(), text.size()) != 0) {
      ThrowInsertFailure();
    }
    insertText_ = text;
  }

  // The connection speaks UTF-8, and the server refuses a text that is not
  // (a scale's code-page bytes such as 0xB0 for °): such bytes become
  // U+FFFD, as in a workbook, so the record is kept.
  std::string repairedFields;
  for (int i = 1; i <= kFieldSlots; ++i) {
    const SqlValue& value = record.field[i].sqlValue;
    texts_[i] = value.text;
    if (value.type == SqlValue::Type::Text && !IsValidUtf8(value.text)) {
      texts_[i] = RepairUtf8(value.text);
      repairedFields +=
          (repairedFields.empty() ? "" : ",") +
          (record.field[i].name.empty() ? "polje " + std::to_string(i) : record.field[i].name);
    }
  }
  if (!repairedFields.empty()) {
    Log("Neveljavni znaki UTF-8 zamenjani z U+FFFD v poljih: " + repairedFields);
  }

  binds_.clear();
  lengths_.clear();
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (record.field[i].sqlValue.type != SqlValue::Type::None) {
      lengths_.push_back(static_cast<unsigned long>(texts_[i].size()));
    }
  }
  binds_.resize(lengths_.size());  // value-initialised: every member zero
  std::size_t n = 0;
  for (int i = 1; i <= kFieldSlots; ++i) {
    const SqlValue& value = record.field[i].sqlValue;
    if (value.type == SqlValue::Type::None) {
      continue;
    }
    MYSQL_BIND& bind = binds_[n];
    // Decimal numbers go in their point form, which the server reads exactly.
    bind.buffer_type =
        value.type == SqlValue::Type::Decimal ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING;
    bind.buffer = texts_[i].data();
    bind.buffer_length = lengths_[n];
    bind.length = &lengths_[n];
    ++n;
  }
  if (!binds_.empty() && api_.stmtBindParam(insert_, binds_.data()) != 0) {
    ThrowInsertFailure();
  }
  if (api_.stmtExecute(insert_) != 0) {
    ThrowInsertFailure();
  }
}

void MySqlStore::AbandonTransaction(bool connectionLost) {
  // A failed insert may leave its prepared statement unusable; prepare anew.
  CloseInsert();
  if (connection_ == nullptr) {
    transactionStarted_ = false;
    return;
  }
  if (connectionLost) {
    LeaveServer();
    return;
  }
  if (transactionStarted_ && api_.rollback(connection_) != 0) {
    // What cannot be rolled back must not stay for the next commit: the
    // server rolls back a closed connection's transaction itself.
    const std::string message = api_.error(connection_);
    Disconnect();
    Log(message);
  }
  transactionStarted_ = false;
}

void MySqlStore::CloseInsert() {
  if (insert_ != nullptr) {
    api_.stmtClose(insert_);
    insert_ = nullptr;
    insertText_.clear();
  }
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

void MySqlStore::ThrowInsertFailure() {
  const unsigned code = api_.stmtErrorCode(insert_);
  const bool ofRecord = MeansRecordRejected(code) || (code == 1136 && insertCountsDiffer_);
  throw Failure(api_.stmtError(insert_), code, false, ofRecord);
}

void MySqlStore::LeaveServer() {
  if (connection_ != nullptr) {
    nextServer_ = server_ + 1;  // wrapped at the next connection
  }
  Disconnect();
}

}  // namespace quorin
