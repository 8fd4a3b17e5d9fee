/*
 * Keeps a MariaDB table locked through a mariadb client that reads its statements from a pipe. The
 * constructor sends the LOCK TABLES statement, then polls the client's output file until a marker
 * shows that it went through. The lock belongs to that client session, so it lasts until Release
 * unlocks the table and closes the pipe.
 */
#include "support/service/table_lock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorin::test {

TableLock::TableLock(const MySqlServer& server, const std::string& table) {
  const auto output = folder_ / "session.out";
  const std::string command =
      "MYSQL_PWD=" + ShellQuote(server.pass) +
      " mariadb --no-defaults --batch --skip-column-names --unbuffered --host=" +
      ShellQuote(server.host) + " --port=" + ShellQuote(server.port) +
      " --user=" + ShellQuote(server.user) + " " + ShellQuote(server.database) + " >" +
      ShellQuote(output.string()) + " 2>&1";
  session_ = ::popen(command.c_str(), "w");
  if (session_ == nullptr) {
    throw std::runtime_error("cannot start the mariadb client");
  }
  std::string quoted = "`";
  for (char c : table) {
    quoted += c == '`' ? std::string("``") : std::string(1, c);
  }
  quoted += "`";
  // The client runs the statements in order, so the marker is printed only after LOCK TABLES has
  // returned.
  std::fprintf(session_, "LOCK TABLES %s WRITE; SELECT 'locked';\n", quoted.c_str());
  std::fflush(session_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(output, ec) &&
        ReadWholeFile(output).find("locked") != std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Release();
  throw std::runtime_error("the table lock was not taken: " + ReadWholeFile(output));
}

TableLock::~TableLock() {
  Release();
}

void TableLock::Release() {
  if (session_ != nullptr) {
    std::fprintf(session_, "UNLOCK TABLES;\n");
    ::pclose(session_);
    // Makes a second call do nothing, such as the destructor's after an explicit Release.
    session_ = nullptr;
  }
}

}  // namespace quorin::test
