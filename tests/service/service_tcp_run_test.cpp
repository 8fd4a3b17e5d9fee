// quorinservice over TCP, run as a real process: the scale simulator serves
// weighings on loopback, the records go into an .xlsx workbook or a MariaDB
// table, and each is read back by an independent reader (openpyxl, pymysql).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/scale_sim.h"
#include "support/service/mysql_test_server.h"
#include "support/service/service_run.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kWeighings = 5;

// The simulator: kWeighings lines "<n>.5;kg;A<n>", 100 ms apart.
std::vector<std::string> SimulatorArguments() {
  return {"--line", "{n}.5;kg;A{n}", "--interval-ms", "100", "--count", std::to_string(kWeighings)};
}

// A TCP link to the simulator on `port`, the fields Cas, Teza, Enota and
// Oznaka, the log switch on.
VagaIni TcpIni(int port) {
  VagaIni ini;
  ini.TcpLink(port)
      .Set("Podatek", "tip01", "Datum in ura")
      .Set("Podatek", "polje01", "Cas")
      .Set("Podatek", "tip02", "P01Stevilo")
      .Set("Podatek", "polje02", "Teza")
      .Set("Podatek", "tip03", "P02Tekst")
      .Set("Podatek", "polje03", "Enota")
      .Set("Podatek", "tip04", "P03Tekst")
      .Set("Podatek", "polje04", "Oznaka")
      .LogOn();
  return ini;
}

// The lines every start with the log switch on begins with, up to the
// choice of the TCP link.
std::vector<std::string> StartLines(const TestFolder& folder, int port, const std::string& target,
                                    const std::string& workbook,
                                    const std::vector<std::string>& sqlLines) {
  std::vector<std::string> lines{"Start",           "ini: " + (folder / "vaga.ini").string(),
                                 "tipvage: ",       "pisilog: True",
                                 "COM: ",           "baudrate: 9600",
                                 "databits: 8",     "flowcontrol: None",
                                 "parity: None",    "stopbits: 1",
                                 "IP: 127.0.0.1",   "Port: " + std::to_string(port),
                                 "Cilj: " + target, "datoteka: " + workbook,
                                 "odgovor: "};
  lines.insert(lines.end(), sqlLines.begin(), sqlLines.end());
  lines.push_back("Berem ini - Konec ");
  lines.push_back("IP je poln, grem na ip povezavo ");
  return lines;
}

// The rows of the workbook's sheet "vaga" read with openpyxl, each value as
// Python's str() ("" for an empty cell); empty when it cannot be read yet.
std::vector<std::vector<std::string>> XlsxRows(const std::filesystem::path& file) {
  return PythonRows(
      "import sys, openpyxl\n"
      "sheet = openpyxl.load_workbook(sys.argv[1])['vaga']\n"
      "for row in sheet.iter_rows(values_only=True):\n"
      "    print('|'.join('' if v is None else str(v) for v in row))\n",
      file);
}

std::vector<std::string> FirstLines(const std::vector<std::string>& texts, std::size_t count) {
  return std::vector<std::string>(
      texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(count, texts.size())));
}

TEST(ServiceTcpRun, SimulatedScaleIntoXlsx) {
  TestFolder folder;
  ScaleSim scale(SimulatorArguments());
  const auto workbook = folder / "tehtanja.xlsx";
  TcpIni(scale.Port())
      .Set("Cilj", "tip", "datoteka")
      .Set("Shranjevanje", "datoteka", workbook.string())
      .WriteTo(folder / "vaga.ini");
  ServiceRun run(folder.Path());
  run.Start();
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  // Every weighing stored and its line logged (the row is on the disk a
  // moment before its "Shranjeno" line), so that the stop's line is the last.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto texts = run.LogTexts();
        return std::count_if(texts.begin(), texts.end(), [](const std::string& line) {
                 return line.starts_with("Shranjeno: ");
               }) == kWeighings;
      },
      20s))
      << run.Output();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const auto rows = XlsxRows(workbook);
  ASSERT_EQ(rows.size(), kWeighings + 1u);
  EXPECT_THAT(rows[0], ElementsAre("Cas", "Teza", "Enota", "Oznaka"));
  for (int n = 1; n <= kWeighings; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(rows[n].size(), 4u);
    // A date-time cell: openpyxl gives "yyyy-mm-dd hh:mm:ss".
    EXPECT_THAT(rows[n][0], ::testing::MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                                                    "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"));
    EXPECT_EQ(rows[n][1], std::to_string(n) + ".5");
    EXPECT_EQ(rows[n][2], "kg");
    EXPECT_EQ(rows[n][3], "A" + std::to_string(n));
  }
  const auto texts = run.LogTexts();
  const auto start = StartLines(folder, scale.Port(), "datoteka", workbook.string(), {});
  EXPECT_THAT(FirstLines(texts, start.size()), ElementsAreArray(start));
  EXPECT_EQ(texts.back(), "Stop");
}

// The password comes from QUORIN_SQL_PASS (the systemd unit's environment
// file) and never reaches the log; vaga.ini holds none.
TEST(ServiceTcpRun, SimulatedScaleIntoMariaDb) {
  const auto server = MySqlServerFromEnvironment();
  QUORIN_REQUIRE_MYSQL(server);
  const std::string table = UniqueTableName();
  RunSql(*server, "DROP TABLE IF EXISTS `" + table + "`");
  RunSql(*server, "CREATE TABLE `" + table +
                      "` (id INT AUTO_INCREMENT PRIMARY KEY, Cas DATETIME, Teza DECIMAL(10,2),"
                      " Enota VARCHAR(10), Oznaka VARCHAR(20)) ENGINE=InnoDB");
  TestFolder folder;
  ScaleSim scale(SimulatorArguments());
  TcpIni(scale.Port()).SqlTarget(*server, table).WriteTo(folder / "vaga.ini");
  ServiceRun run(folder.Path());
  run.Start({"--run"}, {{"QUORIN_SQL_PASS", server->pass}});
  ASSERT_TRUE(run.WaitReady()) << run.Output();
  const std::string query = "SELECT Teza, Enota, Oznaka FROM `" + table + "` ORDER BY id";
  ASSERT_TRUE(WaitUntil([&] { return QueryRows(*server, query).size() == kWeighings; }, 20s))
      << run.Output();
  // The store worker logs "MYSQL OK" right after the commit that made the row
  // visible: wait for the line too, so that the stop comes after it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto logged = run.LogTexts();
        return std::count(logged.begin(), logged.end(), "MYSQL OK") == kWeighings;
      },
      10s));
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();

  const auto rows = QueryRows(*server, query);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kWeighings));
  for (int n = 1; n <= kWeighings; ++n) {
    EXPECT_THAT(rows[n - 1], ElementsAre(std::to_string(n) + ".50", "kg", "A" + std::to_string(n)));
  }
  const auto times = QueryRows(
      *server, "SELECT COUNT(*) FROM `" + table + "` WHERE Cas > NOW() - INTERVAL 1 HOUR");
  EXPECT_THAT(times, ElementsAre(ElementsAre(std::to_string(kWeighings))));

  const auto texts = run.LogTexts();
  const auto start = StartLines(
      folder, scale.Port(), "MySQL 5.6", "",
      {"SQL host: " + server->host, "SQL port: " + server->port, "SQL baza: " + server->database,
       "SQL tabela: " + table, "SQL user: " + server->user});
  EXPECT_THAT(FirstLines(texts, start.size()), ElementsAreArray(start));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "MYSQL OK"), kWeighings);
  for (const auto& text : texts) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(server->pass)));
  }
  EXPECT_EQ(texts.back(), "Stop");
  RunSql(*server, "DROP TABLE IF EXISTS `" + table + "`");
}

}  // namespace
}  // namespace quorin::test
