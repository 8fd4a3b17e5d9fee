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
// committed it. A server error returned by the commit itself (a cluster's
// certification failure 1213, a node that left the primary component 1047)
// is a rollback the server has done: nothing was stored, and a 1213 is tried
// again at once a few times. The one exception is 1180 on a Galera node: a
// node that loses the primary component while its write set is under way
// answers so, and the write set may still be applied when the component
// forms again; that commit is uncertain. Sessions read committed rows only,
// so that the trim's range delete locks no gaps that other services'
// inserts and trims would wait on. Lines are logged only when the log
// switch is on; the password never.
//
// Failures are sorted by whose fault they are. Only what depends on the
// record's own values (a value that does not suit its column, a duplicate
// key, names and values of different count) refuses the record (Rejected);
// whatever is wrong with the table, the server or the rights (an unknown
// column or table, read-only, a full disk, access denied) makes it wait
// (Failed), to be stored once that is mended.
//
// Several servers: `host` may list them, separated by commas, each as name,
// name:port or [IPv6]:port (the port defaults to `port`). They are tried in
// order, starting after the one whose connection failed last. A MariaDB
// Galera node (wsrep_on) is used only while it is ready and in the primary
// component; one that is not, or that answers 1047, is left for the next.
//
// Retention: by default the trim runs in every record's transaction. With
// `brisanje_vsakih` (N > 0) it runs instead after every N-th stored record,
// in a transaction of its own, retried on conflicts: on a cluster, services
// writing through different nodes then do not abort each other's records.
//
// Records from the service's queue: the same transaction that inserts the
// row also writes the entry's number into a small table of our own in the
// same database, `quorin_vrsta` (one row per queue: its identity and the
// last entry delivered; created at the first connection when the user may
// create it). So a commit that met a lost connection is resolved, once the
// server answers again, by looking at that row instead of being guessed.
// Without the table a note is left in the queue right before the commit,
// and a crash between the two is reported as not to be told. Whether the
// table is there is asked again on every new connection and whenever it
// has gone missing (1146); one the user may read but not write is treated
// as missing.
//
// Owned by the service module; called on the decoding thread, one record at
// a time. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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
  // The group in one transaction with one mark (its last entry) and one
  // retention. A record whose values the server refuses is undone alone
  // (a savepoint before each insert): the records before it are committed
  // with the mark of the last of them, and it is handed back Rejected.
  // Without the mark table, the first record alone.
  GroupOutcome StoreQueuedGroup(const std::vector<QueuedItem>& group, CommitNotes& notes) override;
  GroupDelivery FindGroupDelivery(const OutputRecord& record, const QueuedEntry& entry,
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

  // One server of the `host` setting.
  struct Server {
    std::string host;
    unsigned port = 0;
    bool operator==(const Server&) const = default;
  };
  // The servers `hosts` lists (see above), with `port` for those without
  // one; nullopt when an entry is not a name or its port not a number.
  static std::optional<std::vector<Server>> ParseServers(const std::string& hosts, unsigned port);

  // Immediate tries of a record whose transaction a cluster aborted (1213).
  static constexpr int kConflictRetries = 3;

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
  MYSQL* OpenServer(const Server& server);
  void CheckClusterNode(MYSQL* connection, const Server& server);
  std::vector<std::pair<std::string, std::string>> QueryPairs(MYSQL* connection,
                                                              const std::string& statement);
  void TrimTable(bool inRecordTransaction);
  void TrimSeparately();
  void WriteRecord(const OutputRecord& record);
  void Execute(const std::string& statement);
  void Insert(const OutputRecord& record);
  void AbandonTransaction(bool connectionLost);
  void CloseInsert();
  void Disconnect();
  [[noreturn]] void ThrowConnectionFailure(bool atCommit = false);
  [[noreturn]] void ThrowInsertFailure();
  // Closes the connection and makes the next connection start at the server
  // after this one.
  void LeaveServer();

  const Settings settings_;  // a copy: read at every record
  LogSink& log_;
  std::filesystem::path programFolder_;
  std::string pass_;

  bool loaded_ = false;
  MySqlApi api_;
  MYSQL* connection_ = nullptr;
  bool transactionStarted_ = false;
  std::size_t server_ = 0;      // index of the connected server in the list
  std::size_t nextServer_ = 0;  // where the next connection starts
  bool cluster_ = false;        // the connected server is a Galera node
  int storedSinceTrim_ = 0;     // with brisanje_vsakih

  // The delivery mark of the queued record being stored (null otherwise).
  Mark mark_ = Mark::Unknown;
  const QueuedEntry* entry_ = nullptr;
  CommitNotes* notes_ = nullptr;
  // The group being stored in one transaction (null otherwise), and how
  // many records the last commit stored.
  const std::vector<const OutputRecord*>* group_ = nullptr;
  std::vector<std::uint64_t> groupNumbers_;  // their entries' numbers
  std::size_t groupWritten_ = 1;
  std::optional<unsigned> refusedInGroup_;  // the code of the record refused after them
  unsigned lastFailureCode_ = 0;            // of the last record that failed
  bool lastFailureAtCommit_ = false;
  bool lastFailureOfRecord_ = false;  // caused by the record's own values
  bool insertCountsDiffer_ = false;   // names and values of the insert differ in number

  // The prepared insert, kept while the statement text stays the same (the
  // same fields have values from record to record).
  MYSQL_STMT* insert_ = nullptr;
  std::string insertText_;
  std::array<std::string, kFieldSlots + 1> texts_;  // the values sent, slots 1..10
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
};

}  // namespace quorin
