// What the MySQL store makes of the server's and the client library's
// error codes, sorted by meaning: a connection lost, a record refused for
// its values, a cluster's rollback, a node not ready, rights wanting, a
// commit whose outcome is not known; and the failure of a store's step
// that carries them.
//
// Constants and plain functions: no state, safe from any thread.
#pragma once

#include <stdexcept>
#include <string>

#include "mysql_store.h"

namespace quorin {

namespace mysql_errors {

// Server error codes that mean the server has ended this connection.
inline constexpr unsigned kServerShutdown = 1053;      // ER_SERVER_SHUTDOWN
inline constexpr unsigned kConnectionKilled = 1927;    // ER_CONNECTION_KILLED (MariaDB)
inline constexpr unsigned kInteractionTimeout = 4031;  // ER_CLIENT_INTERACTION_TIMEOUT (MySQL 8)

// A cluster aborted the transaction (a certification failure, a conflict
// with a write set applied from another node): it is rolled back whole.
inline constexpr unsigned kDeadlock = 1213;  // ER_LOCK_DEADLOCK
// The node is not ready or has left the primary component.
inline constexpr unsigned kNodeNotReady = 1047;  // ER_UNKNOWN_COM_ERROR
inline constexpr unsigned kMissingTable = 1146;  // ER_NO_SUCH_TABLE

// Server errors that refuse the record for what its values hold (the
// definition tells which).
bool MeansRecordRejected(unsigned code);
// The user may read the mark table but not write it.
bool MeansDenied(unsigned code);
bool MeansConnectionLost(unsigned code);
// Whether a failed commit may still have been committed.
bool CommitOutcomeUnknown(unsigned code, bool clusterNode);

}  // namespace mysql_errors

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

}  // namespace quorin
