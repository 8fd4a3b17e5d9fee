#include "mysql_store.h"

#include <errmsg.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "mysql_errors.h"
#include "quorin/text_util.h"

namespace quorin {

using namespace mysql_errors;

namespace {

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

}  // namespace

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
  // A group goes whole only under the mark, which tells after a crash how
  // far it went; without it, each record alone with its note.
  const bool whole = group_ != nullptr && entry_ != nullptr && mark_ == Mark::Kept;
  // A record's trim comes before its insert; a group's after its inserts,
  // so that the table is no longer after a group than after one record.
  const bool trim = settings_.sqlLimit > 0 && settings_.sqlTrimEvery <= 0;
  if (trim && !whole) {
    TrimTable(true);
  }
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
    if (trim) {
      TrimTable(true);
    }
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

void MySqlStore::ThrowInsertFailure() {
  const unsigned code = api_.stmtErrorCode(insert_);
  const bool ofRecord = MeansRecordRejected(code) || (code == 1136 && insertCountsDiffer_);
  throw Failure(api_.stmtError(insert_), code, false, ofRecord);
}

}  // namespace quorin
