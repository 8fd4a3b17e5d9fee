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

// Server errors that refuse the record for what it holds (its values, its
// columns): trying it again cannot help.
bool MeansRecordRejected(unsigned code) {
  switch (code) {
    case 0:     // refused here: names and values do not pair up
    case 1048:  // ER_BAD_NULL_ERROR
    case 1054:  // ER_BAD_FIELD_ERROR
    case 1062:  // ER_DUP_ENTRY
    case 1110:  // ER_FIELD_SPECIFIED_TWICE
    case 1136:  // ER_WRONG_VALUE_COUNT_ON_ROW
    case 1264:  // ER_WARN_DATA_OUT_OF_RANGE
    case 1265:  // WARN_DATA_TRUNCATED
    case 1292:  // ER_TRUNCATED_WRONG_VALUE
    case 1364:  // ER_NO_DEFAULT_FOR_FIELD
    case 1366:  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD
    case 1406:  // ER_DATA_TOO_LONG
      return true;
    default:
      return false;
  }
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
struct MySqlStore::Failure : std::runtime_error {
  Failure(const std::string& message, unsigned errorCode, bool duringCommit)
      : std::runtime_error(message), code(errorCode), atCommit(duringCommit) {}
  unsigned code;
  bool atCommit;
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
  return MeansRecordRejected(lastFailureCode_) ? StoreOutcome::Rejected : StoreOutcome::Failed;
}

Delivery MySqlStore::FindDelivery(const OutputRecord&, const QueuedEntry& entry,
                                  const std::optional<std::string>& note) {
  // The store that follows logs what is missing; the question adds no
  // second line for the same record.
  if (!IsQueueId(entry.queueId) || !SettingsComplete(false) || !LoadClient(false)) {
    return note ? Delivery::Unknown : Delivery::NotStored;
  }
  try {
    Connect();
    if (mark_ != Mark::Kept) {
      return note ? Delivery::Unknown : Delivery::NotStored;
    }
    const std::optional<std::uint64_t> delivered = DeliveredMark(entry.queueId);
    return delivered && *delivered >= entry.number ? Delivery::Stored : Delivery::NotStored;
  } catch (const Failure& failure) {
    Log(failure.what());
    AbandonTransaction(MeansConnectionLost(failure.code));
    return Delivery::TryLater;
  }
}

// The last entry of the queue `queueId` delivered, from the mark table.
std::optional<std::uint64_t> MySqlStore::DeliveredMark(const std::string& queueId) {
  const std::string query =
      "SELECT `zadnji` FROM " + QuoteIdentifier(kMarkTable) + " WHERE `vrsta` = '" + queueId + "'";
  transactionStarted_ = true;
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
  AbandonTransaction(false);  // ends the reading transaction
  return delivered;
}

// The mark table: created when missing; a user who may not create it may
// still find it made by the administrator.
void MySqlStore::PrepareMark() {
  const std::string create = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(kMarkTable) +
                             " (`vrsta` CHAR(32) NOT NULL PRIMARY KEY,"
                             " `zadnji` BIGINT UNSIGNED NOT NULL) ENGINE=InnoDB";
  if (api_.realQuery(connection_, create.data(), create.size()) == 0) {
    mark_ = Mark::Kept;
    return;
  }
  std::string message = api_.error(connection_);
  if (MeansConnectionLost(api_.errorCode(connection_))) {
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
  mark_ = Mark::Unavailable;
  Log("Tabele " + std::string(kMarkTable) +
      " ni mogoče ustvariti, zato zapisa, ki ga prekine izpad, ne bo mogoče preveriti: " + message);
}

bool MySqlStore::StoreRecordMySql(const OutputRecord& record) {
  lastFailureCode_ = 0;
  lastFailureAtCommit_ = false;
  if (!SettingsComplete()) {
    lastFailureCode_ = CR_UNKNOWN_ERROR;
    return false;
  }
  if (!LoadClient()) {
    lastFailureCode_ = CR_UNKNOWN_ERROR;
    return false;
  }
  for (int attempt = 1;; ++attempt) {
    const bool hadConnection = connection_ != nullptr;
    try {
      try {
        Connect();
        WriteRecord(record);
      } catch (const Failure& failure) {
        const bool lost = MeansConnectionLost(failure.code);
        Log(failure.what());
        AbandonTransaction(lost);
        // Retry only where nothing of the record can have been committed: the
        // server rolls back what a lost connection left uncommitted.
        if (lost && hadConnection && !failure.atCommit && attempt == 1) {
          continue;
        }
        lastFailureCode_ = failure.code;
        lastFailureAtCommit_ = failure.atCommit;
        return false;
      }
    } catch (...) {
      // Whatever else broke off the record (memory) must not leave its
      // statements for the next commit either.
      AbandonTransaction(false);
      throw;
    }
    Log("MYSQL OK");
    return true;
  }
}

void MySqlStore::Connect() {
  if (connection_ != nullptr) {
    return;
  }
  unsigned port = 0;
  if (!ParsePort(settings_.sqlPort, port)) {
    throw Failure("\"" + settings_.sqlPort + "\" is an invalid integer", 0, false);
  }
  api_.serverInit(0, nullptr, nullptr);
  MYSQL* connection = api_.init(nullptr);
  if (connection == nullptr) {
    throw Failure("MySQL client: out of memory", CR_OUT_OF_MEMORY, false);
  }
  // utf8mb4 holds every character an operator may type into a fixed text.
  api_.options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  api_.options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
  api_.options(connection, MYSQL_OPT_READ_TIMEOUT, &kReadTimeoutSeconds);
  api_.options(connection, MYSQL_OPT_WRITE_TIMEOUT, &kWriteTimeoutSeconds);
  if (api_.realConnect(connection, settings_.sqlHost.c_str(), settings_.sqlUser.c_str(),
                       pass_.c_str(), settings_.sqlDatabase.c_str(), port, nullptr, 0) == nullptr) {
    Failure failure(api_.error(connection), api_.errorCode(connection), false);
    api_.close(connection);
    throw failure;
  }
  // Each record is one transaction, ended by its commit or its rollback; a
  // connection that would commit each statement by itself is not used.
  if (api_.autocommit(connection, 0) != 0) {
    Failure failure(api_.error(connection), api_.errorCode(connection), false);
    api_.close(connection);
    throw failure;
  }
  connection_ = connection;
  if (mark_ == Mark::Unknown) {
    PrepareMark();
  }
}

void MySqlStore::WriteRecord(const OutputRecord& record) {
  transactionStarted_ = true;
  if (settings_.sqlLimit > 0) {
    Execute(RetentionSetStatement(settings_.sqlTable, settings_.sqlLimit));
    Execute(RetentionDeleteStatement(settings_.sqlTable));
    Log("Brisanje zapisov, ohranjam zadnjih: " + std::to_string(settings_.sqlLimit));
  }
  Insert(record);
  if (entry_ != nullptr) {
    if (mark_ == Mark::Kept) {
      Execute("INSERT INTO " + QuoteIdentifier(kMarkTable) + " (`vrsta`, `zadnji`) VALUES ('" +
              entry_->queueId + "', " + std::to_string(entry_->number) +
              ") ON DUPLICATE KEY UPDATE `zadnji` = VALUES(`zadnji`)");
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
                  0, false);
  }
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
    Disconnect();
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
  throw Failure(api_.stmtError(insert_), api_.stmtErrorCode(insert_), false);
}

}  // namespace quorin
