/*
 * Fills the table of client functions by passing each exported name to the lookup that the caller
 * supplies. The lookups go on after a miss, and one shared text carries the first missing name
 * through them to become the result.
 */
#include "mysql_client.h"

namespace quorin {

namespace {

template <typename Function>
bool Resolve(Function& target, const char* name, const std::function<void*(const char*)>& symbol,
             std::string& missing) {
  void* address = symbol(name);
  if (address == nullptr) {
    // Only the earliest miss is kept: with mysql_init and mysql_commit both absent, the text stays
    // "mysql_init".
    if (missing.empty()) {
      missing = name;
    }
    // The target keeps its earlier value, null in a fresh table.
    return false;
  }
  // Function is deduced from the table's member, so the address takes the signature declared in
  // <mysql.h>.
  target = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

std::string ResolveMySqlApi(MySqlApi& api, const std::function<void*(const char*)>& symbol) {
  // Stays empty only if every lookup succeeds; otherwise the table may be partly filled, with null
  // entries.
  std::string missing;
  Resolve(api.serverInit, "mysql_server_init", symbol, missing);
  Resolve(api.init, "mysql_init", symbol, missing);
  Resolve(api.options, "mysql_options", symbol, missing);
  Resolve(api.realConnect, "mysql_real_connect", symbol, missing);
  Resolve(api.close, "mysql_close", symbol, missing);
  Resolve(api.errorCode, "mysql_errno", symbol, missing);
  Resolve(api.error, "mysql_error", symbol, missing);
  Resolve(api.realQuery, "mysql_real_query", symbol, missing);
  Resolve(api.autocommit, "mysql_autocommit", symbol, missing);
  Resolve(api.commit, "mysql_commit", symbol, missing);
  Resolve(api.rollback, "mysql_rollback", symbol, missing);
  Resolve(api.storeResult, "mysql_store_result", symbol, missing);
  Resolve(api.fetchRow, "mysql_fetch_row", symbol, missing);
  Resolve(api.freeResult, "mysql_free_result", symbol, missing);
  Resolve(api.stmtInit, "mysql_stmt_init", symbol, missing);
  Resolve(api.stmtPrepare, "mysql_stmt_prepare", symbol, missing);
  Resolve(api.stmtParamCount, "mysql_stmt_param_count", symbol, missing);
  Resolve(api.stmtBindParam, "mysql_stmt_bind_param", symbol, missing);
  Resolve(api.stmtExecute, "mysql_stmt_execute", symbol, missing);
  Resolve(api.stmtClose, "mysql_stmt_close", symbol, missing);
  Resolve(api.stmtErrorCode, "mysql_stmt_errno", symbol, missing);
  Resolve(api.stmtError, "mysql_stmt_error", symbol, missing);
  return missing;
}

}  // namespace quorin
