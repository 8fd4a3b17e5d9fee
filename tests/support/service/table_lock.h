// A MariaDB table held under LOCK TABLES ... WRITE by a client session of
// the test's own (the mariadb command-line client), so that a store into it
// waits until Release. Used by one test thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/service/mysql_test_server.h"
#include "support/test_support.h"

namespace quorin::test {

class TableLock {
 public:
  // Returns once the lock is held; throws when it cannot be taken in 10 s.
  TableLock(const MySqlServer& server, const std::string& table);
  ~TableLock();  // releases
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void Release();

 private:
  TestFolder folder_;
  FILE* session_ = nullptr;
};

}  // namespace quorin::test
