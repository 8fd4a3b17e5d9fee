#include "mysql_errors.h"

#include <errmsg.h>

namespace quorin {

namespace mysql_errors {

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

// The user may read the mark table (made by the administrator, or by
// another user) but not write it.
bool MeansDenied(unsigned code) {
  return code == 1142 || code == 1143 || code == 1044;  // table, column, database access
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

}  // namespace mysql_errors

}  // namespace quorin
