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

bool MySqlStore::SettingsComplete() {
  const std::pair<const std::string*, const char*> checks[] = {
      {&settings_.sqlHost, "Prazen SQL host"},     {&settings_.sqlPort, "Prazen SQL port"},
      {&settings_.sqlDatabase, "Prazna SQL baza"}, {&settings_.sqlTable, "Prazna SQL tabela"},
      {&settings_.sqlUser, "Prazen SQL user"},     {&pass_, "Prazen SQL pass"},
  };
  for (const auto& [value, line] : checks) {
    if (value->empty()) {
      Log(line);
      return false;
    }
  }
  return true;
}

bool MySqlStore::StoreRecordMySql(const OutputRecord& record) {
  if (!SettingsComplete()) {
    return false;
  }
  if (!loaded_) {
    std::string failure;
    if (!LoadMySqlClient(programFolder_, api_, failure)) {
      Log(failure);
      return false;
    }
    loaded_ = true;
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
}

void MySqlStore::WriteRecord(const OutputRecord& record) {
  transactionStarted_ = true;
  if (settings_.sqlLimit > 0) {
    Execute(RetentionSetStatement(settings_.sqlTable, settings_.sqlLimit));
    Execute(RetentionDeleteStatement(settings_.sqlTable));
    Log("Brisanje zapisov, ohranjam zadnjih: " + std::to_string(settings_.sqlLimit));
  }
  Insert(record);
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
