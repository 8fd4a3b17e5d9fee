// quorinservice into a three-node MariaDB Galera cluster on this machine
// (scripts/galera-test-cluster), end to end: the scale simulator sends
// numbered weighings, the service answers each one and stores it through
// the cluster while the test breaks the cluster under it. Every answered
// weighing must be stored exactly once, in order, on every node, and no
// record may be set aside.
//
// Each test starts a cluster of its own (its own folder and ports; for the
// partition, network namespaces of its own), so the tests may run in
// parallel. They run in the plain build only: the service
// under a sanitizer is too slow for the cluster's time-outs to mean much,
// and the store's code is covered there by the other MySQL tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/scale_sim.h"
#include "support/service/mysql_test_server.h"
#include "support/service/service_run.h"
#include "support/test_support.h"
#include "support/vaga_ini.h"

namespace quorin::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string ClusterScript() {
  return std::string(QUORIN_SOURCE_DIR) + "/scripts/galera-test-cluster";
}

// Polls `done` every 200 ms (each poll runs a client) until it holds or
// `timeout` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    WaitUntil([] { return false; }, 200ms);
  }
}

// A cluster of the test's own, stopped and removed with the object.
class GaleraCluster {
 public:
  // `inNamespaces`: each node in a network namespace of its own, so that
  // one can be cut off (partition).
  explicit GaleraCluster(bool inNamespaces = false) {
    const CommandResult result =
        Run("up " + ShellQuote(folder_.Path()) + (inNamespaces ? " --netns" : ""));
    if (result.status != 0) {
      throw std::runtime_error("cannot start the Galera cluster: " + result.output);
    }
    std::map<std::string, std::string> variables = ScriptVariables(result.output);
    for (int n = 1; n <= 3; ++n) {
      ports_[n - 1] = variables["QUORIN_TEST_GALERA_PORT" + std::to_string(n)];
      hosts_[n - 1] = variables["QUORIN_TEST_GALERA_HOST" + std::to_string(n)];
    }
    user_ = variables["QUORIN_TEST_GALERA_USER"];
    pass_ = variables["QUORIN_TEST_GALERA_PASS"];
    nomarkUser_ = variables["QUORIN_TEST_GALERA_NOMARK_USER"];
    database_ = variables["QUORIN_TEST_GALERA_DB"];
  }
  ~GaleraCluster() { Run("down " + ShellQuote(folder_.Path())); }
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  // Node n (1..3) as the test user (or the user who may not create tables).
  MySqlServer Node(int n, bool nomark = false) const {
    MySqlServer server;
    server.host = hosts_[n - 1];
    server.port = ports_[n - 1];
    server.user = nomark ? nomarkUser_ : user_;
    server.pass = pass_;
    server.database = database_;
    return server;
  }
  // The `host` setting naming the nodes in `order`.
  std::string Hosts(const std::vector<int>& order) const {
    std::string hosts;
    for (int n : order) {
      hosts += (hosts.empty() ? "" : ",") + hosts_[n - 1] + ":" + ports_[n - 1];
    }
    return hosts;
  }
  // kill, start, freeze, thaw, wait STATE, sql SQL on node n.
  void Do(const std::string& action, int n, const std::string& argument = "") {
    const CommandResult result =
        Run(action + " " + ShellQuote(folder_.Path()) + " " + std::to_string(n) +
            (argument.empty() ? "" : " " + ShellQuote(argument)));
    if (result.status != 0) {
      throw std::runtime_error("galera-test-cluster " + action + " " + std::to_string(n) +
                               " failed: " + result.output);
    }
  }
  void Admin(const std::string& sql) { Do("sql", 1, sql); }

 private:
  static CommandResult Run(const std::string& arguments) {
    return RunCommand(ShellQuote(ClusterScript()) + " " + arguments + " 2>&1");
  }

  TestFolder folder_;
  std::string hosts_[3];
  std::string ports_[3];
  std::string user_;
  std::string pass_;
  std::string nomarkUser_;
  std::string database_;
};

// Skips (locally) or fails (under CI) when this machine cannot run a cluster.
#define QUORIN_REQUIRE_GALERA()                                                          \
  do {                                                                                   \
    if (kSanitized) {                                                                    \
      GTEST_SKIP() << "the cluster tests run in the build without sanitizers";           \
    }                                                                                    \
    const CommandResult check = RunCommand(ShellQuote(ClusterScript()) + " check 2>&1"); \
    if (check.status != 0) {                                                             \
      if (RunningUnderCi()) {                                                            \
        FAIL() << "no Galera cluster can run here: " << check.output;                    \
      }                                                                                  \
      GTEST_SKIP() << "no Galera cluster can run here: " << check.output;                \
    }                                                                                    \
  } while (false)

// One service: a scale simulator sending `count` weighings "<n>;kg;<label>"
// every `intervalMs`, answered with "OK", stored into `table` through
// `hosts`.
struct Service {
  Service(const GaleraCluster& cluster, const std::string& hosts, const std::string& table,
          const std::string& weighingLabel, int weighings, int intervalMs, bool nomark = false,
          int limit = 0, int trimEvery = 0)
      : label(weighingLabel), count(weighings), replies(folder / "replies.txt") {
    scale = std::make_unique<ScaleSim>(std::vector<std::string>{
        "--line", "{n};kg;" + weighingLabel, "--interval-ms", std::to_string(intervalMs), "--count",
        std::to_string(weighings), "--replies", replies.string()});
    const MySqlServer node = cluster.Node(1, nomark);
    VagaIni ini;
    ini.TcpLink(scale->Port())
        .Set("Povezava", "odgovor", "OK")
        .Set("Podatek", "tip01", "P01Stevilo")
        .Set("Podatek", "polje01", "teza")
        .Set("Podatek", "tip02", "P02Tekst")
        .Set("Podatek", "polje02", "enota")
        .Set("Podatek", "tip03", "P03Tekst")
        .Set("Podatek", "polje03", "oznaka")
        .LogOn()
        .SqlTarget(node, table)
        .Set("SQL", "host", hosts)
        .Set("SQL", "limit", std::to_string(limit))
        .Set("SQL", "brisanje_vsakih", std::to_string(trimEvery));
    ini.WriteTo(folder / "vaga.ini");
    run = std::make_unique<ServiceRun>(folder.Path());
    run->Start({"--run"}, {{"QUORIN_SQL_PASS", node.pass}});
  }

  // The weighings the service has answered so far.
  int Answered() const {
    const std::string text = ReadWholeFile(replies);
    int answered = 0;
    for (std::size_t at = text.find("OK\r\n"); at != std::string::npos;
         at = text.find("OK\r\n", at + 4)) {
      ++answered;
    }
    return answered;
  }
  // Lines of its log holding `text`.
  int LogLines(const std::string& text) const {
    int lines = 0;
    for (const auto& line : run->LogTexts()) {
      lines += line.find(text) != std::string::npos ? 1 : 0;
    }
    return lines;
  }
  // Records set aside or cut from the queue.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "vrsta", error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("nepotrjen_", 0) == 0 || name.rfind("odrezano_", 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }

  TestFolder folder;
  std::string label;
  int count;
  std::filesystem::path replies;
  std::unique_ptr<ScaleSim> scale;
  std::unique_ptr<ServiceRun> run;
};

// The service's log without the lines of every record: what went wrong.
std::string Unusual(const Service& service);

// What differs between the stored weighings `got` (in id order) and 1..count.
std::string Differences(const std::vector<std::string>& got, int count) {
  std::map<int, int> seen;
  std::string text;
  int last = 0;
  for (const auto& value : got) {
    const int n = std::atoi(value.c_str());
    if (++seen[n] == 2) {
      text += " doubled " + std::to_string(n) + ";";
    }
    if (n < last) {
      text += " " + std::to_string(n) + " after " + std::to_string(last) + ";";
    }
    last = n;
  }
  for (int n = 1; n <= count; ++n) {
    if (seen.count(n) == 0) {
      text += " missing " + std::to_string(n) + ";";
    }
  }
  return text;
}

std::string Unusual(const Service& service) {
  std::string text = "\nthe service's log, without the lines of each record:\n";
  for (const auto& line : service.run->LogTexts()) {
    bool routine = false;
    for (const char* prefix :
         {"Polja: ", "Pretvarjam: ", "Vrednosti: ", "Cilj: ", "MYSQL OK", "Brisanje zapisov"}) {
      routine = routine || line.rfind(prefix, 0) == 0;
    }
    if (!routine) {
      text += line + "\n";
    }
  }
  return text;
}

std::string CreateTable(const std::string& table) {
  return "CREATE TABLE `" + table +
         "` (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, teza DECIMAL(12,2),"
         " enota VARCHAR(8), oznaka VARCHAR(8)) ENGINE=InnoDB";
}

int Count(const MySqlServer& node, const std::string& query) {
  try {
    return std::atoi(RunSql(node, query).c_str());
  } catch (const std::exception&) {
    return -1;  // the node does not answer (yet)
  }
}

// Every weighing of `service` (answered, so all `count` of them) appears in
// `table` of every node exactly once and in the order of the ids, read with
// an independent client.
void ExpectStoredOnceInOrder(const GaleraCluster& cluster, const std::string& table,
                             const Service& service) {
  ASSERT_EQ(service.Answered(), service.count);
  const std::string query =
      "SELECT teza FROM `" + table + "` WHERE oznaka = '" + service.label + "' ORDER BY id";
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const MySqlServer node = cluster.Node(n);
    // A node applies the others' write sets a little later.
    ASSERT_TRUE(WaitFor(
        [&] {
          return Count(node, "SELECT COUNT(*) FROM `" + table + "` WHERE oznaka = '" +
                                 service.label + "'") >= service.count;
        },
        60s));
    const Rows rows = QueryRows(node, query);
    std::vector<std::string> expected;
    for (int i = 1; i <= service.count; ++i) {
      expected.push_back(std::to_string(i) + ".00");
    }
    std::vector<std::string> got;
    for (const auto& row : rows) {
      got.push_back(row.at(0));
    }
    EXPECT_EQ(got, expected) << Differences(got, service.count) << Unusual(service);
  }
  EXPECT_THAT(service.SetAside(), ::testing::IsEmpty());
}

// Waits until the service is up and has stored its first 60 weighings
// through node 1, the first host of its list.
void StoringThroughNode1(const GaleraCluster& cluster, const std::string& table,
                         const Service& service) {
  ASSERT_TRUE(service.run->WaitReady()) << service.run->Output();
  ASSERT_TRUE(
      WaitFor([&] { return Count(cluster.Node(1), "SELECT COUNT(*) FROM " + table) >= 60; }, 60s))
      << service.run->Output();
}

// Waits until the service has answered and stored every weighing, then
// stops it cleanly.
void FinishService(const GaleraCluster& cluster, const std::string& table, Service& service,
                   int node) {
  ASSERT_TRUE(WaitFor([&] { return service.Answered() == service.count; }, 120s))
      << service.Answered() << " answered\n"
      << service.run->Output();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Count(cluster.Node(node), "SELECT COUNT(*) FROM `" + table + "` WHERE oznaka = '" +
                                             service.label + "'") >= service.count;
      },
      120s))
      << Unusual(service);
  // (A record whose commit met a fault and that the mark then found stored
  // logs no "MYSQL OK": the rows are what counts.)
  EXPECT_EQ(service.run->Stop(SIGTERM), 0) << service.run->Output();
}

void Report(const std::string& name, const Service& service) {
  std::cout << "[cluster] " << name << " " << service.label << ": answered " << service.Answered()
            << ", MYSQL OK " << service.LogLines("MYSQL OK") << ", deadlock lines "
            << service.LogLines("Deadlock") << ", not ready lines "
            << service.LogLines("ni pripravljeno") + service.LogLines("WSREP")
            << ", connection lines "
            << service.LogLines("Lost connection") + service.LogLines("gone away") +
                   service.LogLines("Can't connect")
            << std::endl;
}

// The node the service writes through is killed; the service moves to the
// next host of its list, the commit that met the kill is resolved by the
// mark (read with wsrep_sync_wait), and the node rejoins.
TEST(GaleraClusterTest, ActiveNodeKilledAndBack) {
  QUORIN_REQUIRE_GALERA();
  GaleraCluster cluster;
  const std::string table = "tehtanja";
  cluster.Admin(CreateTable(table));
  Service service(cluster, cluster.Hosts({1, 2, 3}), table, "A", 300, 20);
  ASSERT_NO_FATAL_FAILURE(StoringThroughNode1(cluster, table, service));
  cluster.Do("kill", 1);
  FinishService(cluster, table, service, 2);
  cluster.Do("start", 1);
  Report("node killed", service);
  ExpectStoredOnceInOrder(cluster, table, service);
  // The start log shows the host list as written; the password never.
  const auto texts = service.run->LogTexts();
  EXPECT_THAT(texts, ::testing::Contains("SQL host: " + cluster.Hosts({1, 2, 3})));
  for (const auto& text : texts) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(cluster.Node(1).pass)));
  }
}

// The node the service writes through is cut off the network (its own
// namespace's link goes down): the other two keep the primary component,
// the service's statement meets its read time-out, the next host takes
// over, and the node rejoins once the link is back.
TEST(GaleraClusterTest, PartitionCutsOffTheActiveNode) {
  QUORIN_REQUIRE_GALERA();
  const CommandResult netns = RunCommand(ShellQuote(ClusterScript()) + " check-netns 2>&1");
  if (netns.status != 0) {
    GTEST_SKIP() << "a partition needs network namespaces: " << netns.output;
  }
  GaleraCluster cluster(true);
  const std::string table = "tehtanja";
  cluster.Admin(CreateTable(table));
  Service service(cluster, cluster.Hosts({1, 2, 3}), table, "A", 600, 20);
  ASSERT_NO_FATAL_FAILURE(StoringThroughNode1(cluster, table, service));
  cluster.Do("partition", 1);
  const auto cut = std::chrono::steady_clock::now();
  const int storedAtCut = Count(cluster.Node(2), "SELECT COUNT(*) FROM " + table);
  ASSERT_TRUE(WaitFor(
      [&] { return Count(cluster.Node(2), "SELECT COUNT(*) FROM " + table) > storedAtCut + 5; },
      60s))
      << Unusual(service);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut);
  std::cout << "[cluster] partition: the cut-off node was left after " << left.count() << " ms"
            << std::endl;
  FinishService(cluster, table, service, 2);
  cluster.Do("heal", 1);
  cluster.Do("wait", 1, "Primary");
  Report("partition", service);
  ExpectStoredOnceInOrder(cluster, table, service);
}

// Two of the three nodes stop answering: the third loses its quorum and
// refuses writes; records wait in the queue; the nodes come back and the
// cluster is whole again.
TEST(GaleraClusterTest, QuorumLostAndBack) {
  QUORIN_REQUIRE_GALERA();
  GaleraCluster cluster;
  const std::string table = "tehtanja";
  cluster.Admin(CreateTable(table));
  Service service(cluster, cluster.Hosts({1, 2, 3}), table, "A", 600, 20);
  ASSERT_NO_FATAL_FAILURE(StoringThroughNode1(cluster, table, service));
  cluster.Do("freeze", 2);
  cluster.Do("freeze", 3);
  cluster.Do("wait", 1, "non-Primary");
  // Weighings go on being answered while nothing can be stored (the answers
  // run ahead of the stores: on a loaded machine the scale may be near its
  // last weighing by now).
  const int answeredAtLoss = service.Answered();
  const int answeredLater = std::min(answeredAtLoss + 50, service.count);
  ASSERT_TRUE(WaitFor([&] { return service.Answered() >= answeredLater; }, 60s))
      << service.Answered() << " answered, " << answeredAtLoss << " at the loss"
      << Unusual(service);
  cluster.Do("thaw", 2);
  cluster.Do("thaw", 3);
  for (int n = 1; n <= 3; ++n) {
    cluster.Do("wait", n, "Primary");
  }
  FinishService(cluster, table, service, 1);
  Report("quorum lost", service);
  ExpectStoredOnceInOrder(cluster, table, service);
}

// A weighing table that keeps every row it ever held: the retention trims
// the rows themselves away, but with system versioning a deleted row stays
// as history (with its id), replicated with the delete's own row events, so
// `FOR SYSTEM_TIME ALL` on any node still shows every insert, in the order
// of the ids. (The audit is part of the table, not a trigger: a node under
// load once reported such a trigger's body as unparsable ("Query was
// empty") and from then on refused every insert into the table.)
std::string CreateVersionedTable(const std::string& table) {
  return CreateTable(table) + " WITH SYSTEM VERSIONING";
}

std::string AuditCount(const Service& service, const std::string& table) {
  return "SELECT COUNT(*) FROM `" + table + "` FOR SYSTEM_TIME ALL WHERE oznaka = '" +
         service.label + "'";
}

void ExpectAuditedOnceInOrder(const GaleraCluster& cluster, const std::string& table,
                              const Service& service) {
  ASSERT_EQ(service.Answered(), service.count);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const MySqlServer node = cluster.Node(n);
    ASSERT_TRUE(
        WaitFor([&] { return Count(node, AuditCount(service, table)) >= service.count; }, 60s));
    const Rows rows =
        QueryRows(node, "SELECT teza FROM `" + table + "` FOR SYSTEM_TIME ALL WHERE oznaka = '" +
                            service.label + "' ORDER BY id");
    std::vector<std::string> got;
    for (const auto& row : rows) {
      got.push_back(row.at(0));
    }
    std::vector<std::string> expected;
    for (int i = 1; i <= service.count; ++i) {
      expected.push_back(std::to_string(i) + ".00");
    }
    EXPECT_EQ(got, expected) << Differences(got, service.count) << Unusual(service);
  }
  EXPECT_THAT(service.SetAside(), ::testing::IsEmpty());
}

void FinishAudited(const GaleraCluster& cluster, const std::string& table, Service& service,
                   int node) {
  ASSERT_TRUE(WaitFor([&] { return service.Answered() == service.count; }, 120s))
      << service.Answered() << " answered" << Unusual(service);
  ASSERT_TRUE(WaitFor(
      [&] { return Count(cluster.Node(node), AuditCount(service, table)) >= service.count; }, 120s))
      << Unusual(service);
  EXPECT_EQ(service.run->Stop(SIGTERM), 0) << service.run->Output();
}

// Three services trim the same table, each through another node: their
// deletes of the same oldest rows conflict at certification. Two trim in
// every record's transaction (the default), one every 10 records in a
// transaction of its own. Cases: with the delivery mark, and as a user who
// may not create it (a conflict at the commit must then be known for the
// rollback it is, or the record would be set aside).
TEST(GaleraClusterTest, ThreeServicesWithRetentionThroughThreeNodes) {
  QUORIN_REQUIRE_GALERA();
  GaleraCluster cluster;
  const struct {
    const char* name;
    bool nomark;
  } cases[] = {{"with the mark", false}, {"without the mark", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.nomark ? "tehtanja_brez" : "tehtanja";
    cluster.Admin(CreateVersionedTable(table));
    constexpr int kLimit = 30;
    Service a(cluster, cluster.Hosts({1, 2, 3}), table, "A", 250, 20, c.nomark, kLimit, 0);
    Service b(cluster, cluster.Hosts({2, 3, 1}), table, "B", 250, 20, c.nomark, kLimit, 10);
    Service d(cluster, cluster.Hosts({3, 1, 2}), table, "C", 250, 20, c.nomark, kLimit, 0);
    ASSERT_TRUE(a.run->WaitReady()) << a.run->Output();
    ASSERT_TRUE(b.run->WaitReady()) << b.run->Output();
    ASSERT_TRUE(d.run->WaitReady()) << d.run->Output();
    FinishAudited(cluster, table, a, 1);
    FinishAudited(cluster, table, b, 2);
    FinishAudited(cluster, table, d, 3);
    Report(c.name, a);
    Report(c.name, b);
    Report(c.name, d);
    ExpectAuditedOnceInOrder(cluster, table, a);
    ExpectAuditedOnceInOrder(cluster, table, b);
    ExpectAuditedOnceInOrder(cluster, table, d);
    if (c.nomark) {
      EXPECT_GT(a.LogLines("quorin_vrsta ni mogoče"), 0);
    }
    // The trim kept the table short: ids step by the cluster's size, so
    // fewer rows than `limit` stay, and the separate trim lags by up to 10.
    const int rows = Count(cluster.Node(1), "SELECT COUNT(*) FROM `" + table + "`");
    EXPECT_GT(rows, 0);
    EXPECT_LE(rows, kLimit + 2 + 10 + 10 + 10);
  }
}

}  // namespace
}  // namespace quorin::test
