// The MySQL client API (MariaDB Connector/C; libmysql on Windows), loaded at
// run time so that the service starts and stores to workbooks on a machine
// without it. Only the declarations of <mysql.h> are used; the program is
// never linked against the library.
//
// MySqlApi is the table of the functions the MySQL store calls. It belongs to
// its store and is used on the store's thread only. Where the library is
// looked for is platform code: mysql_client_posix.cpp (dlopen),
// mysql_client_win.cpp (LoadLibrary).
#pragma once

#include <mysql.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quorin {

struct MySqlApi {
  decltype(&::mysql_server_init) serverInit = nullptr;
  decltype(&::mysql_init) init = nullptr;
  decltype(&::mysql_options) options = nullptr;
  decltype(&::mysql_real_connect) realConnect = nullptr;
  decltype(&::mysql_close) close = nullptr;
  decltype(&::mysql_errno) errorCode = nullptr;
  decltype(&::mysql_error) error = nullptr;
  decltype(&::mysql_real_query) realQuery = nullptr;
  decltype(&::mysql_autocommit) autocommit = nullptr;
  decltype(&::mysql_commit) commit = nullptr;
  decltype(&::mysql_rollback) rollback = nullptr;
  decltype(&::mysql_store_result) storeResult = nullptr;
  decltype(&::mysql_fetch_row) fetchRow = nullptr;
  decltype(&::mysql_free_result) freeResult = nullptr;
  decltype(&::mysql_stmt_init) stmtInit = nullptr;
  decltype(&::mysql_stmt_prepare) stmtPrepare = nullptr;
  decltype(&::mysql_stmt_param_count) stmtParamCount = nullptr;
  decltype(&::mysql_stmt_bind_param) stmtBindParam = nullptr;
  decltype(&::mysql_stmt_execute) stmtExecute = nullptr;
  decltype(&::mysql_stmt_close) stmtClose = nullptr;
  decltype(&::mysql_stmt_errno) stmtErrorCode = nullptr;
  decltype(&::mysql_stmt_error) stmtError = nullptr;
};

// The library's file beside the program: "libmariadb.so.3" on Linux,
// "libmysql.dll" on Windows.
std::filesystem::path MySqlClientBesideProgram(const std::filesystem::path& programFolder);

// Loads the client library and fills `api`. The file beside the program is
// used when it exists; on Linux the dynamic loader's own search for
// libmariadb.so.3 is tried when it does not. On failure returns false and
// sets `failure` to the line to log: "Ne obstaja: " + the path beside the
// program when no library was found, otherwise the loader's message.
//
// The library is never unloaded: it keeps process-wide state that every
// connection of the process shares, and a second load of a loaded library
// only counts a reference.
bool LoadMySqlClient(const std::filesystem::path& programFolder, MySqlApi& api,
                     std::string& failure);

// Shared by the platform loaders: fills `api` through `symbol` (the address of
// a named function, or null). Returns the name of the first missing function,
// or the empty text when all were found.
std::string ResolveMySqlApi(MySqlApi& api, const std::function<void*(const char*)>& symbol);

}  // namespace quorin
