// Appends that compete or die: the inter-program lock, save attempts, a
// process killed at random moments while appending, and two processes
// appending to one file at the same time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "quorin/file_system.h"
#include "quorin/workbook_store.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

using test::Dump;
using test::Fields;
using test::Joined;
using test::ReadWholeFile;
using test::Service;
using test::Tags;
using test::TestFolder;

const Fields kTagged{{{"P01Stevilo", "n"}, {"P02Tekst", "oznaka"}}};

struct Format {
  const char* extension;
  const char* reader;
};

class WorkbookConcurrencyTest : public ::testing::TestWithParam<Format> {
 protected:
  std::filesystem::path File(const TestFolder& folder) const {
    return folder / (std::string("skupna") + GetParam().extension);
  }
};

TEST_P(WorkbookConcurrencyTest, KilledAppendsNeverDamageTheFileNorLoseReturnedRows) {
  TestFolder folder;
  const auto file = File(folder);
  std::mt19937 random(20240305);
  std::set<std::string> returned;
  int appends = 0;
  // Twelve rounds at least, more on a slow machine (sanitizers, load) until
  // enough appends were cut short for the test to mean something.
  for (int round = 1; round <= 12 || (appends < 100 && round <= 60); ++round) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeEnds[0]);
      Service service(file, kTagged, false);
      for (int i = 1; i < 100000; ++i) {
        if (!service.Append(std::to_string(i),
                            "r" + std::to_string(round) + "-" + std::to_string(i))) {
          ::_exit(3);
        }
        if (::write(pipeEnds[1], &i, sizeof i) != sizeof i) {
          ::_exit(4);
        }
      }
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    // The kill comes at a random moment after the first append returned, so
    // a child slow to start still gets cut in the middle of its appends.
    int first = 0;
    const bool started = ::read(pipeEnds[0], &first, sizeof first) == sizeof first;
    if (started) {
      returned.insert("r" + std::to_string(round) + "-" + std::to_string(first));
    }
    int acknowledged = started ? first : 0;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    for (int i; ::read(pipeEnds[0], &i, sizeof i) == sizeof i;) {
      acknowledged = i;
      returned.insert("r" + std::to_string(round) + "-" + std::to_string(i));
    }
    ::close(pipeEnds[0]);
    appends += acknowledged;

    // The file opens, and every append that returned is in it; at most the
    // one that was cut short may be there as well.
    const auto tags = Tags(GetParam().reader, file);
    for (const auto& tag : returned) {
      ASSERT_EQ(tags.count(tag), 1u) << "round " << round << ": lost " << tag;
    }
    ASSERT_LE(tags.size(), returned.size() + round) << "round " << round;
  }
  EXPECT_GE(appends, 100) << "too few appends to mean much";
  // The next append clears what the killed ones left beside the file (its
  // journal stays, settled).
  Service after(file, kTagged, false);
  ASSERT_TRUE(after.Append("0", "po"));
  EXPECT_FALSE(JournalUnsettled(test::NativeFiles(), file));
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == file.filename().string() || name == LockFileFor(file).filename().string() ||
                name == JournalPathOf(file).filename().string() || name == "script.py")
        << "left " << name;
  }
  RecordProperty("appends", appends);
}

TEST_P(WorkbookConcurrencyTest, TwoProcessesAppendingFiveHundredEachLeaveAThousandRows) {
  TestFolder folder;
  const auto file = File(folder);
  std::vector<pid_t> children;
  for (int process = 1; process <= 2; ++process) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Back-to-back appends: a waiting process gets its turn only after a
      // while and may lose the race for a release now and then (here a test
      // of exclusion, not of how long a program waits).
      AppendOptions options;
      options.lockTimeout = std::chrono::seconds(60);
      Service service(file, kTagged, true, options);
      for (int i = 1; i <= 500; ++i) {
        service.log.Clear();
        if (!service.Append(std::to_string(i),
                            "p" + std::to_string(process) + "-" + std::to_string(i))) {
          // Why, for the failure message.
          std::fprintf(stderr, "append %d of process %d: %s\n", i, process,
                       test::Joined(service.log.Texts()).c_str());
          ::_exit(3);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an append failed";
  }
  const auto tags = Tags(GetParam().reader, file);
  EXPECT_EQ(tags.size(), 1000u);
  for (int process = 1; process <= 2; ++process) {
    for (int i = 1; i <= 500; ++i) {
      EXPECT_EQ(tags.count("p" + std::to_string(process) + "-" + std::to_string(i)), 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WorkbookConcurrencyTest,
                         ::testing::Values(Format{".xlsx", "xlsx"}, Format{".ods", "ods"},
                                           Format{".xls", "xls"}, Format{".csv", "csv"}),
                         [](const auto& param) { return std::string(param.param.reader); });

TEST(WorkbookLockTest, HeldLockFailsEveryAttemptAndLeavesTheFile) {
  TestFolder folder;
  const auto file = folder / "zaklenjena.xlsx";
  Service service(file, kTagged);
  ASSERT_TRUE(service.Append("1", "prvi"));
  const std::string before = ReadWholeFile(file);
  service.log.Clear();
  {
    const auto other =
        quorin::test::NativeFiles().Lock(LockFileFor(file), std::chrono::milliseconds(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.Append("2", "drugi"));
    const auto took = std::chrono::steady_clock::now() - start;
    // Three attempts of 2 s each, 100 ms apart.
    EXPECT_GE(took, std::chrono::milliseconds(6200));
    EXPECT_LT(took, std::chrono::milliseconds(9000));
  }
  ASSERT_EQ(service.log.Size(), 2u) << Joined(service.log.Texts());
  EXPECT_EQ(service.log.Texts()[0], "Datoteka obstaja, odpiram: " + file.string());
  EXPECT_TRUE(
      service.log.Texts()[1].starts_with("Napaka pri shranjevanju: datoteko zaklepa drug program"))
      << service.log.Texts()[1];
  EXPECT_EQ(ReadWholeFile(file), before);

  // The next record tries again from the start.
  service.log.Clear();
  EXPECT_TRUE(service.Append("3", "tretji"));
  EXPECT_EQ(service.log.Texts().back(), "Shranjeno: " + file.string());
}

TEST(WorkbookLockTest, LockFreedDuringTheSecondAttemptStoresWithShranjeno2) {
  TestFolder folder;
  const auto file = folder / "pozneje.ods";
  Service service(file, kTagged);
  ASSERT_TRUE(service.Append("1", "prvi"));
  service.log.Clear();
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    const auto other =
        quorin::test::NativeFiles().Lock(LockFileFor(file), std::chrono::milliseconds(0));
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  });
  while (!locked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(service.Append("2", "drugi"));
  holder.join();
  EXPECT_EQ(service.log.Texts(),
            (std::vector<std::string>{"Datoteka obstaja, odpiram: " + file.string(),
                                      "Shranjeno2: " + file.string()}));
  EXPECT_EQ(Tags("ods", file), (std::multiset<std::string>{"drugi", "prvi"}));
}

TEST(WorkbookLockTest, UnwritablePlacesFailAfterThreeAttempts) {
  TestFolder folder;
  const struct {
    std::string file;
    const char* message;
  } cases[] = {
      {(folder / "ni-mape" / "x.xlsx").string(), "ne morem odpreti zaklepne datoteke"},
      {"", "ime datoteke je prazno"},
  };
  for (const auto& c : cases) {
    Service service(c.file, kTagged);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.Append("1", "x"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(service.log.Size(), 2u) << Joined(service.log.Texts());
    // What the store was about to do comes first, also when it never got that far.
    EXPECT_EQ(service.log.Texts()[0], "Datoteka ne obstaja, ustvarjam: " + c.file);
    EXPECT_TRUE(service.log.Texts().back().starts_with(std::string("Napaka pri shranjevanju: ") +
                                                       c.message))
        << service.log.Texts().back();
  }
}

}  // namespace
}  // namespace quorin
