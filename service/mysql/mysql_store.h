// MySqlStore: the "MySQL 5.6" target. Each record becomes one row of the
// table `tabela` (section SQL of vaga.ini); with `limit` above 0 the table is
// first trimmed to its newest rows (those whose id is at least the largest id
// minus limit).
//
// Per record: the SQL settings are checked (the first empty one is logged and
// nothing is connected), the client library is loaded (once), the connection
// is opened (once, then kept), and the retention statements, the insert and
// the commit run as one transaction. The insert's values are bound
// parameters and the table and column names back-quoted identifiers, so no
// name or value can change what a statement does. Columns and values pair up
// by position: a record whose numbers of names and values differ is rejected
// by the server, and one whose values would shift into other columns (a named
// field without a value, an unnamed one with a value) is refused before the
// insert. Every failure is logged
// with the client library's own message, and a record that fails is rolled
// back whole. A connection the server has closed (restart, wait_timeout) is
// opened again and the record that met it is tried once more; a record whose
// commit met a lost connection is not, because the server may already have
// committed it. Lines are logged only when the log switch is on; the
// password never.
//
// Records from the service's queue: the same transaction that inserts the
// row also writes the entry's number into a small table of our own in the
// same database, `quorin_vrsta` (one row per queue: its identity and the
// last entry delivered; created at the first connection when the user may
// create it). So a commit that met a lost connection is resolved, once the
// server answers again, by looking at that row instead of being guessed.
// Without the table a note is left in the queue right before the commit,
// and a crash between the two is reported as not to be told.
//
// Owned by the service module; called on the decoding thread, one record at
// a time. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mysql_client.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"

namespace quorin {

// The password given in the environment variable QUORIN_SQL_PASS, when that
// is set; it takes the place of `pass` from vaga.ini, which then need not
// hold a secret in the clear.
std::optional<std::string> SqlPassFromEnvironment();

class MySqlStore final : public RecordStore {
 public:
  // `programFolder` is where the client library is looked for first (the
  // service's own folder). `passOverride` replaces settings.sqlPass when set.
  // The log must outlive the store; the settings are copied.
  MySqlStore(const Settings& settings, LogSink& log, std::filesystem::path programFolder,
             std::optional<std::string> passOverride);
  ~MySqlStore() override;
  MySqlStore(const MySqlStore&) = delete;
  MySqlStore& operator=(const MySqlStore&) = delete;

  bool StoreRecord(const OutputRecord& record) override { return StoreRecordMySql(record); }
  StoreOutcome StoreQueued(const OutputRecord& record, const QueuedEntry& entry,
                           CommitNotes& notes) override;
  Delivery FindDelivery(const OutputRecord& record, const QueuedEntry& entry,
                        const std::optional<std::string>& note) override;

  static constexpr const char* kMarkTable = "quorin_vrsta";

  // The client API to call instead of the library loaded at the first
  // record (tests: a table of fakes for the failures a real server does not
  // give on cue). Call before the first record.
  void UseClientApi(const MySqlApi& api) {
    api_ = api;
    loaded_ = true;
  }

  // Stores `record` as one row; returns whether it was committed.
  bool StoreRecordMySql(const OutputRecord& record);

  // The statements a record runs, as sent to the server (the insert's values
  // are the placeholders "?").
  static std::string QuoteIdentifier(const std::string& name);
  static std::string RetentionSetStatement(const std::string& table, int limit);
  static std::string RetentionDeleteStatement(const std::string& table);
  static std::string InsertStatement(const std::string& table, const OutputRecord& record);

 private:
  struct Failure;

  enum class Mark { Unknown, Kept, Unavailable };

  // Each logs what is missing or failed when `log` is set.
  bool SettingsComplete(bool log = true);
  bool LoadClient(bool log = true);
  void PrepareMark();
  std::optional<std::uint64_t> DeliveredMark(const std::string& queueId);
  // Never throws: a log that cannot be written must not cost the record.
  void Log(const std::string& line) const { SwitchedLog(log_, settings_.logOn).Write(line); }
  void Connect();
  void WriteRecord(const OutputRecord& record);
  void Execute(const std::string& statement);
  void Insert(const OutputRecord& record);
  void AbandonTransaction(bool connectionLost);
  void CloseInsert();
  void Disconnect();
  [[noreturn]] void ThrowConnectionFailure(bool atCommit = false);
  [[noreturn]] void ThrowInsertFailure();

  const Settings settings_;  // a copy: read at every record
  LogSink& log_;
  std::filesystem::path programFolder_;
  std::string pass_;

  bool loaded_ = false;
  MySqlApi api_;
  MYSQL* connection_ = nullptr;
  bool transactionStarted_ = false;

  // The delivery mark of the queued record being stored (null otherwise).
  Mark mark_ = Mark::Unknown;
  const QueuedEntry* entry_ = nullptr;
  CommitNotes* notes_ = nullptr;
  unsigned lastFailureCode_ = 0;  // of the last record that failed
  bool lastFailureAtCommit_ = false;

  // The prepared insert, kept while the statement text stays the same (the
  // same fields have values from record to record).
  MYSQL_STMT* insert_ = nullptr;
  std::string insertText_;
  std::array<std::string, kFieldSlots + 1> texts_;  // the values sent, slots 1..10
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
};

}  // namespace quorin
