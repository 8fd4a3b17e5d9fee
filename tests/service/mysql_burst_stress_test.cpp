// Rounds of a burst into MariaDB with the machine busy beside it: the scale
// simulator sends a thousand weighings a millisecond apart, faster than the
// server stores them, and goes once they are all queued; in every round the
// queue must drain to the end,
// each weighing stored once and in order. When the service stops making
// progress (nothing stored and the queue unchanged for a while), the
// threads' stacks (gdb) and their CPU times go into the test's output and a
// file beside the round's folder, so that a stall that comes once in many
// rounds leaves its cause behind.
//
// Over TCP (nit01 reads, "kontrola" supervises) and over a pseudo-terminal
// (the service thread's serial poll reads, "kontrola" opens the port again).
// A long run (label "long"): QUORIN_BURST_ROUNDS rounds (default 12) beside
// QUORIN_BURST_LOAD busy threads (default 4), for each link.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_status.h"
#include "support/scale_sim.h"
#include "support/service/mysql_test_server.h"
#include "support/service/outage_support.h"
#include "support/service/service_run.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWeighings = 1000;
// No record stored and the queue unchanged for this long: a stall (a healthy
// run stores a record every few milliseconds).
constexpr auto kStall = 20s;

int EnvironmentNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// Each thread's name and CPU seconds (user + system) from /proc.
std::string ThreadTimes(pid_t pid) {
  std::ostringstream out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) {
    return "(no /proc tasks)\n";
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ... utime is field 14, stime 15; comm may hold spaces.
    const std::size_t close = line.rfind(')');
    const std::size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) {
      fields.push_back(field);
    }
    if (fields.size() < 13) {
      continue;
    }
    // fields[0] is field 3 (the state).
    out << entry->d_name << " " << line.substr(open + 1, close - open - 1) << " " << fields[0]
        << " cpu " << (std::stod(fields[11]) + std::stod(fields[12])) / tick << " s\n";
  }
  ::closedir(folder);
  return out.str();
}

std::string Stacks(pid_t pid) {
  return test::RunCommand("gdb -batch -nx -p " + std::to_string(pid) +
                          " -ex 'thread apply all bt' 2>&1")
      .output;
}

// The weighings the service read over the serial link, from its log.
std::vector<int> ReceivedOverSerial(const std::vector<std::string>& log) {
  std::vector<int> numbers;
  static const std::regex line("RS232: (\\d+)\\.5;kg;A\\1");
  std::smatch match;
  for (const std::string& text : log) {
    if (std::regex_match(text, match, line)) {
      numbers.push_back(std::stoi(match[1]));
    }
  }
  return numbers;
}

class MySqlBurstStress : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    QUORIN_REQUIRE_MYSQL(test::MySqlServerFromEnvironment());
    own_ = std::make_unique<test::OwnMySqlServer>();
  }
  bool Serial() const { return std::string(GetParam()) == "pty"; }
  std::vector<std::string> ScaleArguments() const {
    std::vector<std::string> arguments{"--line", "{n}.5;kg;A{n}", "--interval-ms",
                                       "1",      "--count",       std::to_string(kWeighings)};
    if (Serial()) {
      arguments.push_back("--pty");
    }
    return arguments;
  }
  std::string Ini(const test::ScaleSim& scale) const {
    const test::MySqlServer& s = own_->Server();
    const std::string link =
        Serial() ? "[Povezava]\r\ncomname=" + scale.Where().substr(4) +
                       "\r\nbaudrate=9600\r\ndatabits=8\r\nflowcontrol=None\r\nparity=None"
                       "\r\nstopbits=1\r\n"
                 : test::OutageLinkIni(scale.Port());
    return link + "[Cilj]\r\ntip=MySQL 5.6\r\n[SQL]\r\nhost=" + s.host + "\r\nport=" + s.port +
           "\r\nbaza=" + s.database + "\r\ntabela=t\r\nuser=" + s.user + "\r\npass=" + s.pass +
           "\r\n" + test::kOutageFields;
  }
  std::vector<int> Received(const std::vector<std::string>& log) const {
    return Serial() ? ReceivedOverSerial(log) : test::Received(log);
  }

  std::unique_ptr<test::OwnMySqlServer> own_;
};

struct Progress {
  std::uint64_t stored = 0;
  std::uint64_t waiting = 0;
  bool operator==(const Progress&) const = default;
};

std::optional<Progress> ReadProgress(const std::filesystem::path& folder) {
  try {
    const auto status = ParseStatusFile(ReadWholeFile(test::NativeFiles(), StatusFilePath(folder)));
    if (status) {
      return Progress{status->storedSinceStart, status->waiting};
    }
  } catch (const FileError&) {
  }
  return std::nullopt;
}

TEST_P(MySqlBurstStress, EveryRoundDrainsToTheEndUnderLoad) {
  const int rounds = EnvironmentNumber("QUORIN_BURST_ROUNDS", 12);
  const int load = EnvironmentNumber("QUORIN_BURST_LOAD", 4);
  std::atomic<bool> busy{true};
  std::vector<std::jthread> spinners;
  for (int i = 0; i < load; ++i) {
    spinners.emplace_back([&busy] {
      volatile std::uint64_t n = 0;
      while (busy.load(std::memory_order_relaxed)) {
        n = n + 1;
      }
    });
  }
  const struct StopSpinning {
    std::atomic<bool>& busy;
    ~StopSpinning() { busy.store(false); }
  } stopSpinning{busy};

  int stalls = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::RunSql(own_->Server(),
                 "DROP TABLE IF EXISTS t; CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY,"
                 " Cas DATETIME, Teza DECIMAL(10,2), Enota VARCHAR(10), Oznaka VARCHAR(20))"
                 " ENGINE=InnoDB");
    test::TestFolder folder;
    std::optional<test::ScaleSim> scale(std::in_place, ScaleArguments());
    test::WriteWholeFile(folder / "vaga.ini", Ini(*scale));
    test::ServiceRun run(folder.Path());
    const auto began = SteadyClock::now();
    run.Start();
    ASSERT_TRUE(run.WaitReady()) << run.Output();

    Progress last;
    std::uint64_t mostWaiting = 0;
    auto lastChange = SteadyClock::now();
    bool stalled = false;
    for (;;) {
      std::this_thread::sleep_for(250ms);
      const std::optional<Progress> now = ReadProgress(folder.Path());
      if (!now) {
        continue;
      }
      mostWaiting = std::max(mostWaiting, now->waiting);
      if (scale && now->stored + now->waiting == static_cast<std::uint64_t>(kWeighings)) {
        // Every weighing is in the queue: the scale goes, as when it is
        // switched off after a burst (the reader ends at its next connect,
        // and the supervision tries the link again every few seconds).
        scale.reset();
      }
      if (now->stored == static_cast<std::uint64_t>(kWeighings) && now->waiting == 0) {
        break;
      }
      if (!(*now == last)) {
        last = *now;
        lastChange = SteadyClock::now();
      } else if (SteadyClock::now() - lastChange > kStall) {
        stalled = true;
        ++stalls;
        std::ostringstream report;
        report << "stalled: stored " << now->stored << ", waiting " << now->waiting << "\n"
               << ThreadTimes(run.Pid()) << Stacks(run.Pid());
        std::this_thread::sleep_for(2s);
        report << "two seconds later:\n" << ThreadTimes(run.Pid()) << test::Status(run);
        const auto file =
            folder.Path().parent_path() /
            ("burst_stall_" + std::to_string(::getpid()) + "_" + std::to_string(round) + ".txt");
        std::ofstream(file) << report.str();
        ADD_FAILURE() << report.str() << "(kept in " << file << ")";
        break;
      }
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);
    std::string times = ThreadTimes(run.Pid());
    std::replace(times.begin(), times.end(), '\n', ';');
    std::cout << "round " << round << ": " << (stalled ? "STALLED" : "drained") << " in "
              << took.count() << " ms, at most " << mostWaiting << " waiting; threads: " << times
              << "\n"
              << std::flush;
    scale.reset();
    if (stalled) {
      run.Stop(SIGKILL);
      continue;
    }
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Output();
    std::vector<int> stored;
    for (const auto& row : test::QueryRows(own_->Server(), "SELECT Oznaka FROM t ORDER BY id")) {
      stored.push_back(std::stoi(row.at(0).substr(1)));
    }
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWeighings));
    test::ExpectEachStoredOnce(Received(run.LogTexts()), stored, {});
  }
  RecordProperty("stalls", stalls);
}

INSTANTIATE_TEST_SUITE_P(Links, MySqlBurstStress, ::testing::Values("tcp", "pty"),
                         [](const ::testing::TestParamInfo<const char*>& link) {
                           return std::string(link.param);
                         });

}  // namespace
}  // namespace quorin
