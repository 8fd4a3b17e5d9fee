// Throughput of the MySQL store against a real MariaDB server: 2,000 records
// (or as many as the first argument says)
// with limit off and with limit 100, and the same rows through pymysql (a
// parameterised insert and a commit per row) for comparison. Prints records
// per second, the ratios, and the rate of the first against the last 500
// records (flat as the table grows).
//
// Uses the server in QUORIN_TEST_MYSQL_* when set (source
// scripts/test.d/mariadb.sh), otherwise starts a private one with
// scripts/mariadb-test-server for the length of the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "mysql_store.h"
#include "quorin/daily_log.h"
#include "quorin/output_record.h"

namespace {

// Records per loop: 2,000, or the first argument (for a look at larger tables).
int recordCount = 2000;
constexpr int kBlock = 500;
constexpr int kRounds = 3;

struct Server {
  std::map<std::string, std::string> env;
  std::string Get(const std::string& key) const { return env.at("QUORIN_TEST_MYSQL_" + key); }
};

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::string Run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run " + command);
  }
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  if (::pclose(pipe) != 0) {
    throw std::runtime_error("failed: " + command + "\n" + output);
  }
  return output;
}

void Sql(const Server& server, const std::string& sql) {
  Run("MYSQL_PWD=" + Quote(server.Get("PASS")) + " mariadb --no-defaults --host=" +
      Quote(server.Get("HOST")) + " --port=" + Quote(server.Get("PORT")) +
      " --user=" + Quote(server.Get("USER")) + " " + Quote(server.Get("DB")) + " -e " + Quote(sql));
}

void CreateTable(const Server& server, const std::string& table) {
  Sql(server, "DROP TABLE IF EXISTS `" + table + "`; CREATE TABLE `" + table +
                  "` (id INT AUTO_INCREMENT PRIMARY KEY, datum DATETIME, teza DECIMAL(10,2),"
                  " enota VARCHAR(10), koda VARCHAR(40)) ENGINE=InnoDB");
}

// With a limit, the table starts in the steady state: limit + 1 rows, so that
// every record trims one row from the start.
void FillForRetention(const Server& server, const std::string& table, int limit) {
  if (limit <= 0) {
    return;
  }
  std::string values;
  for (int id = 1; id <= limit + 1; ++id) {
    values += (id > 1 ? ",(" : "(") + std::to_string(id) + ",'2024-03-05 14:07:09',1,'kg','x')";
  }
  Sql(server, "INSERT INTO `" + table + "` VALUES " + values);
}

// A server the benchmark started: stopped and removed however the run ends.
struct OwnServer {
  std::string helper;
  std::filesystem::path folder;
  ~OwnServer() {
    if (!folder.empty()) {
      std::system((Quote(helper) + " stop " + Quote(folder.string())).c_str());
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
};

class NullLog final : public quorin::LogSink {
 public:
  void WriteLog(std::string_view) override {}
};

quorin::OutputRecord RecordFor(int i) {
  quorin::OutputRecord record;
  const auto set = [&](int slot, const char* name, quorin::SqlValue::Type type, std::string v) {
    record.field[slot].name = name;
    record.field[slot].sqlValue = {type, v};
    record.field[slot].sqlLiteral = v;
  };
  char weight[32];
  std::snprintf(weight, sizeof weight, "%d.%02d", i % 1000, i % 100);
  char code[32];
  std::snprintf(code, sizeof code, "A%05d", i);
  set(1, "datum", quorin::SqlValue::Type::Text, "2024-03-05 14:07:09");
  set(2, "teza", quorin::SqlValue::Type::Decimal, weight);
  set(3, "enota", quorin::SqlValue::Type::Text, "kg");
  set(4, "koda", quorin::SqlValue::Type::Text, code);
  return record;
}

// Seconds taken by each record.
std::vector<double> RunStore(const Server& server, const std::string& table, int limit) {
  CreateTable(server, table);
  quorin::Settings settings;
  settings.logOn = false;
  settings.sqlHost = server.Get("HOST");
  settings.sqlPort = server.Get("PORT");
  settings.sqlDatabase = server.Get("DB");
  settings.sqlTable = table;
  settings.sqlUser = server.Get("USER");
  settings.sqlPass = server.Get("PASS");
  settings.sqlLimit = limit;
  NullLog log;
  FillForRetention(server, table, limit);
  quorin::MySqlStore store(settings, log, quorin::ExecutableFolder(), std::nullopt);
  std::vector<quorin::OutputRecord> records;
  for (int i = 0; i < recordCount; ++i) {
    records.push_back(RecordFor(i));
  }
  std::vector<double> seconds;
  seconds.reserve(recordCount);
  for (int i = 0; i < recordCount; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!store.StoreRecord(records[i])) {
      throw std::runtime_error("record " + std::to_string(i) + " was not stored");
    }
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

std::vector<double> RunPymysql(const Server& server, const std::string& table, int limit) {
  CreateTable(server, table);
  FillForRetention(server, table, limit);
  const std::string script = std::string(QUORIN_SOURCE_DIR) + "/bench/mysql_pymysql_bench.py";
  const std::string output =
      Run("/usr/bin/python3 " + Quote(script) + " " + Quote(server.Get("HOST")) + " " +
          Quote(server.Get("PORT")) + " " + Quote(server.Get("USER")) + " " +
          Quote(server.Get("PASS")) + " " + Quote(server.Get("DB")) + " " + Quote(table) + " " +
          std::to_string(recordCount) + " " + std::to_string(limit));
  std::vector<double> seconds;
  std::istringstream lines(output);
  double one = 0;
  while (lines >> one) {
    seconds.push_back(one);
  }
  if (seconds.size() != static_cast<std::size_t>(recordCount)) {
    throw std::runtime_error("unexpected pymysql output:\n" + output);
  }
  return seconds;
}

// Records per second over records [from, to).
double Rate(const std::vector<double>& seconds, int from = 0, int to = -1) {
  to = to < 0 ? recordCount : to;
  double total = 0;
  for (int i = from; i < to; ++i) {
    total += seconds[i];
  }
  return (to - from) / total;
}

// Records per second at the median record time of records [from, to): what a
// record costs, without the pauses a shared machine adds.
double MedianRate(const std::vector<double>& seconds, int from, int to) {
  std::vector<double> part(seconds.begin() + from, seconds.begin() + to);
  std::nth_element(part.begin(), part.begin() + part.size() / 2, part.end());
  return 1.0 / part[part.size() / 2];
}

// The run whose total rate is the median.
const std::vector<double>& Median(std::vector<std::vector<double>>& runs) {
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return Rate(a) < Rate(b); });
  return runs[runs.size() / 2];
}

void Report(const char* name, const std::vector<double>& seconds) {
  const int last = recordCount - kBlock;
  const double first = Rate(seconds, 0, kBlock);
  const double end = Rate(seconds, last, recordCount);
  const double medianFirst = MedianRate(seconds, 0, kBlock);
  const double medianEnd = MedianRate(seconds, last, recordCount);
  std::printf(
      "%-18s %6.0f records/s | first %d %6.0f/s, last %d %6.0f/s: %.2f | at the median record "
      "time %6.0f/s, %6.0f/s: %.2f\n",
      name, Rate(seconds), kBlock, first, kBlock, end, end / first, medianFirst, medianEnd,
      medianEnd / medianFirst);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    recordCount = std::max(2 * kBlock, std::atoi(argv[1]));
  }
  try {
    Server server;
    OwnServer own;
    const char* names[] = {"HOST", "PORT", "USER", "PASS", "DB"};
    for (const char* name : names) {
      const std::string key = std::string("QUORIN_TEST_MYSQL_") + name;
      if (const char* value = std::getenv(key.c_str())) {
        server.env[key] = value;
      }
    }
    const std::string helper = std::string(QUORIN_SOURCE_DIR) + "/scripts/mariadb-test-server";
    if (server.env.size() != std::size(names)) {
      own.helper = helper;
      own.folder = std::filesystem::temp_directory_path() /
                   ("quorin-bench-mariadb-" + std::to_string(::getpid()));
      std::istringstream lines(Run(Quote(helper) + " up " + Quote(own.folder.string())));
      std::string line;
      while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
          server.env[line.substr(0, eq)] = line.substr(eq + 1);
        }
      }
      std::printf("private MariaDB server on port %s\n", server.Get("PORT").c_str());
    }

    RunStore(server, "bench_warmup", 0);  // first use of the server's files and caches
    // The machine may be shared: the three loops take turns, and each figure
    // is the median of the rounds.
    std::vector<std::vector<double>> plain;
    std::vector<std::vector<double>> retention;
    std::vector<std::vector<double>> pymysql;
    std::vector<std::vector<double>> pymysqlRetention;
    for (int round = 1; round <= kRounds; ++round) {
      plain.push_back(RunStore(server, "bench_plain", 0));
      retention.push_back(RunStore(server, "bench_limit100", 100));
      pymysql.push_back(RunPymysql(server, "bench_pymysql", 0));
      pymysqlRetention.push_back(RunPymysql(server, "bench_pymysql100", 100));
      std::printf(
          "round %d: store %.0f/s, store with limit 100 %.0f/s, pymysql %.0f/s, pymysql with "
          "limit 100 %.0f/s\n",
          round, Rate(plain.back()), Rate(retention.back()), Rate(pymysql.back()),
          Rate(pymysqlRetention.back()));
    }

    std::printf("%d records, a commit per record, median of %d rounds\n", recordCount, kRounds);
    const auto& medianPlain = Median(plain);
    const auto& medianRetention = Median(retention);
    const auto& medianPymysql = Median(pymysql);
    const auto& medianPymysqlRetention = Median(pymysqlRetention);
    Report("store, limit 0", medianPlain);
    Report("store, limit 100", medianRetention);
    Report("pymysql loop", medianPymysql);
    Report("pymysql, limit 100", medianPymysqlRetention);
    std::printf("store / pymysql:               %.2f  (goal >= 1)\n",
                Rate(medianPlain) / Rate(medianPymysql));
    std::printf("limit 100 time / limit 0 time: %.2f  (goal < 2)\n",
                Rate(medianPlain) / Rate(medianRetention));
    std::printf("the same for pymysql:          %.2f  (what the server's retention costs)\n",
                Rate(medianPymysql) / Rate(medianPymysqlRetention));

    for (const char* table :
         {"bench_warmup", "bench_plain", "bench_limit100", "bench_pymysql", "bench_pymysql100"}) {
      Sql(server, std::string("DROP TABLE IF EXISTS `") + table + "`");
    }
  } catch (const std::exception& e) {
    std::cerr << "mysql_store_bench: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
