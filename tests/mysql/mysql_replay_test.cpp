// Scale messages replayed through the built quorinservice into a real
// MariaDB table: the decoder, the store choice and the MySQL store together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mysql_store.h"
#include "support/log_folder.h"
#include "support/service/mysql_test_server.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::ShellQuote;
using testing::HasSubstr;

TEST(MySqlReplayTest, ReplayedMessagesLandAsRowsWithTheirExactValues) {
  const auto server = test::MySqlServerFromEnvironment();
  QUORIN_REQUIRE_MYSQL(server);
  const std::string table = test::UniqueTableName();
  const std::string quoted = MySqlStore::QuoteIdentifier(table);
  test::RunSql(*server, "DROP TABLE IF EXISTS " + quoted + "; CREATE TABLE " + quoted +
                            " (id INT AUTO_INCREMENT PRIMARY KEY, datum DATETIME,"
                            " `teža kg` DECIMAL(10,2), `a``b` VARCHAR(100), koda VARCHAR(100))"
                            " ENGINE=InnoDB");
  std::string filler;
  for (int id = 1; id <= 20; ++id) {
    filler += (id > 1 ? ",(" : "(") + std::to_string(id) + ")";
  }
  test::RunSql(*server, "INSERT INTO " + quoted + " (id) VALUES " + filler);

  test::TestFolder folder;
  std::filesystem::copy_file(QUORIN_SERVICE_EXE, folder / "quorinservice");
  // No password in vaga.ini: it comes from the environment.
  test::WriteWholeFile(folder / "vaga.ini",
                       "[Nastavitve]\r\nPisiLog=1\r\n"
                       "[Cilj]\r\ntip=MySQL 5.6\r\n"
                       "[SQL]\r\nhost=" +
                           server->host + "\r\nport=" + server->port + "\r\nbaza=" +
                           server->database + "\r\ntabela=" + table + "\r\nuser=" + server->user +
                           "\r\npass=\r\nlimit=5\r\n"
                           "[Podatek]\r\n"
                           "tip01=Datum in ura\r\npolje01=datum\r\n"
                           "tip02=P01Stevilo\r\npolje02=teža kg\r\n"
                           "tip03=P02Tekst\r\npolje03=a`b\r\n"
                           "tip04=P03Tekst\r\npolje04=koda\r\n");
  // The third message lacks a value: four names, three values.
  test::WriteWholeFile(folder / "zajem.txt",
                       "12.5;kg;O'Neil\r\n"
                       "0003.20;t;C:\\pot\\ČŠŽ đ\r\n"
                       "7;kg\r\n");
  const auto result = test::RunCommand("QUORIN_SQL_PASS=" + ShellQuote(server->pass) + " " +
                                       ShellQuote((folder / "quorinservice").string()) +
                                       " --replay " + ShellQuote((folder / "zajem.txt").string()));
  EXPECT_EQ(result.status, 0) << result.output;

  // A record's transaction first keeps the ids from the largest minus 5:
  // 1..20, then 15..21 and 16..22 when the worker took the records one by
  // one; a group's trims after its inserts: 17..22 when it took them
  // together. The rejected third record deletes nothing and leaves no gap
  // behind the two stored.
  const test::Rows rows =
      test::QueryRows(*server, "SELECT id, `teža kg`, `a``b`, koda, datum IS NOT NULL FROM " +
                                   quoted + " WHERE id >= 21 ORDER BY id");
  EXPECT_EQ(rows, (test::Rows{{"21", "12.50", "kg", "O'Neil", "1"},
                              {"22", "3.20", "t", "C:\\pot\\ČŠŽ đ", "1"}}));
  const test::Rows kept = test::QueryRows(*server, "SELECT MIN(id), COUNT(*) FROM " + quoted);
  EXPECT_TRUE(kept == (test::Rows{{"16", "7"}}) || kept == (test::Rows{{"17", "6"}}))
      << ::testing::PrintToString(kept);

  const std::vector<std::string> log = test::LogTextsIn(folder / "log");
  EXPECT_EQ(std::count(log.begin(), log.end(), "MYSQL OK"), 2);
  // One trim in each transaction: the two stored records together in one
  // (17..22 kept) make one trim, or two when the refused record came in a
  // transaction of its own (rolled back whole, trim and all); each stored
  // alone (16..22) makes two or three.
  const auto trims = std::count(log.begin(), log.end(), "Brisanje zapisov, ohranjam zadnjih: 5");
  if (kept == (test::Rows{{"17", "6"}})) {
    EXPECT_GE(trims, 1);
    EXPECT_LE(trims, 2);
  } else {
    EXPECT_GE(trims, 2);
    EXPECT_LE(trims, 3);
  }
  EXPECT_THAT(log, testing::Contains(HasSubstr("Column count doesn't match value count")));
  for (const std::string& line : log) {
    EXPECT_THAT(line, testing::Not(HasSubstr(server->pass)));
  }
  test::RunSql(*server, "DROP TABLE IF EXISTS " + quoted);
}

}  // namespace
}  // namespace quorin
