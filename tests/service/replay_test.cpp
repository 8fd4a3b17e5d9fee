#include "replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_unit1.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "support/log_folder.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using Lines = std::vector<std::string>;
using test::LogTextsIn;
using test::RunCommand;
using test::ShellQuote;
using test::TestFolder;
using test::WriteWholeFile;

// A target that stores nothing: the replay's log shows only the decoder.
const char* const kVagaIni =
    "[Vaga]\r\ntip=\r\n"
    "[Nastavitve]\r\nPisiLog=1\r\n"
    "[Cilj]\r\ntip=nikamor\r\n"
    "[Podatek]\r\ntip01=Datum in ura\r\npolje01=datum\r\ntip02=P01Stevilo\r\npolje02=teza\r\n";

// The log from the first decoded message on (the start lines before it).
Lines DecoderLines(const Lines& all) {
  // Without such a line find_if gives end(), so a log with no decoded message yields an empty
  // list.
  const auto first = std::find_if(
      all.begin(), all.end(), [](const std::string& line) { return line.starts_with("Polja: "); });
  return Lines(first, all.end());
}

// A store that throws for the record whose value list is `failOn`, as a
// broken store would.
// Throws on one record, as a full disk would; keeps the value lists of the
// records it stored.
class FailingStore final : public RecordStore {
 public:
  FailingStore(std::string failOn, std::vector<std::string>& stored)
      : failOn_(std::move(failOn)), stored_(stored) {}
  bool StoreRecord(const OutputRecord& record) override {
    // The throw comes before the push_back, so a refused record never shows up in stored_.
    if (record.valueList == failOn_) {
      throw std::runtime_error("disk je poln");
    }
    stored_.push_back(record.valueList);
    return true;
  }

 private:
  std::string failOn_;
  // Refers to the test's own vector, which gathers records across several daemons and must outlive
  // their stores.
  std::vector<std::string>& stored_;
};

TEST(ReplayTest, FeedsEveryNonBlankLineInOrder) {
  TestFolder folder;
  WriteWholeFile(folder / "vaga.ini", kVagaIni);
  WriteWholeFile(folder / "zajem.txt", "12.5;kg\r\n \t \r\n\nST,GS,12.5\nUS,GS,1");
  FixedClock clock({2024, 3, 5, 14, 7, 9});
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock);
  std::istringstream noInput;
  std::ostringstream errors;

  EXPECT_EQ(RunReplay(daemon, (folder / "zajem.txt").string(), noInput, errors), 0);
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(DecoderLines(LogTextsIn(folder / "log")),
            (Lines{"Polja: datum,teza", "Pretvarjam: 12.5;kg",
                   "Vrednosti: '2024-03-05 14:07:09',12.5", "Cilj: nikamor",
                   //
                   "Polja: datum,teza", "Pretvarjam: ST,GS,12.5",
                   "Nisem našel ;, iščem ST, US, GS, NT ", "Našel ST in , ", "c: 1",
                   "Napaka pri pretvorbi  v število:", "\"\" ni veljavno decimalno število",
                   "noter: 12.5,", "c: 2", "noter: ", "Vrednosti: '2024-03-05 14:07:09',-999",
                   "Cilj: nikamor",
                   //
                   "Polja: datum,teza", "Pretvarjam: US,GS,1",
                   "Nisem našel ;, iščem ST, US, GS, NT ", "Ne zapisujem, ker ni ; niti ST "}));
}

// A record whose store fails stays in the queue, and so do the records
// behind it (they never overtake it); the replay still reads every line,
// says how many wait, and the next start stores them, in order.
TEST(ReplayTest, RecordsAStoreFailsOnWaitInTheQueueAndTheReplayGoesOn) {
  TestFolder folder;
  WriteWholeFile(folder / "vaga.ini", kVagaIni);
  FixedClock clock({2024, 3, 5, 14, 7, 9});
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  std::vector<std::string> stored;
  {
    DaemonSeams seams;
    seams.storeFactory = [&](const Settings&, LogSink&, const Clock&) {
      return std::make_unique<FailingStore>("'2024-03-05 14:07:09',2", stored);
    };
    TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock, std::move(seams));
    std::istringstream input("1;a\n2;b\n3;c\n");
    std::ostringstream errors;

    EXPECT_EQ(RunReplay(daemon, "-", input, errors), 1);
    EXPECT_EQ(errors.str(),
              "quorinservice: v vrsti čaka zapisov: 2; shranjeni bodo ob naslednjem zagonu "
              "servisa\n");
    EXPECT_EQ(daemon.QueuedRecords(), 2u);
    const Lines lines = DecoderLines(LogTextsIn(folder / "log"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Pretvarjam: 3;c"), lines.end());
    // The count is the queue's when the attempt failed: the third record may
    // or may not have been queued by then (the decoder and the store worker
    // run side by side).
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line == "Shranjevanje ne uspe, zapisi čakajo v vrsti: 1" ||
             line == "Shranjevanje ne uspe, zapisi čakajo v vrsti: 2";
    }));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"'2024-03-05 14:07:09',1"}));

  DaemonSeams seams;
  seams.storeFactory = [&](const Settings&, LogSink&, const Clock&) {
    return std::make_unique<FailingStore>("", stored);
  };
  TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock, std::move(seams));
  std::istringstream none;
  std::ostringstream errors;
  EXPECT_EQ(RunReplay(daemon, "-", none, errors), 0) << errors.str();
  EXPECT_EQ(stored, (std::vector<std::string>{"'2024-03-05 14:07:09',1", "'2024-03-05 14:07:09',2",
                                              "'2024-03-05 14:07:09',3"}));
  EXPECT_FALSE(daemon.WritingRecord());
}

// --- the built program -------------------------------------------------------

class ReplayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is run from the test's own folder, so that it finds this vaga.ini and writes its
    // log beside it. GoogleTest builds a new fixture for each test, so no log carries over.
    std::filesystem::copy_file(QUORIN_SERVICE_EXE, folder_ / "quorinservice");
    WriteWholeFile(folder_ / "vaga.ini", kVagaIni);
  }
  std::string Exe() const { return ShellQuote((folder_ / "quorinservice").string()); }
  Lines Log() const { return DecoderLines(LogTextsIn(folder_ / "log")); }

  // The first trace line of 12.5;kg with the time of the run.
  static void ExpectTrace(const Lines& lines, std::size_t at) {
    // Stops this helper before the four lines from `at` on are indexed in a log that is too short.
    ASSERT_GE(lines.size(), at + 4);
    EXPECT_EQ(lines[at], "Polja: datum,teza");
    EXPECT_EQ(lines[at + 1], "Pretvarjam: 12.5;kg");
    EXPECT_TRUE(std::regex_match(
        lines[at + 2], std::regex("Vrednosti: '\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d',12\\.5")))
        << lines[at + 2];
    EXPECT_EQ(lines[at + 3], "Cilj: nikamor");
  }

  TestFolder folder_;
};

TEST_F(ReplayProgramTest, ReplaysAFile) {
  WriteWholeFile(folder_ / "zajem.txt", "\r\n12.5;kg\r\n   \r\n12.5 kg\r\n");
  const auto result =
      RunCommand(Exe() + " --replay " + ShellQuote((folder_ / "zajem.txt").string()));
  EXPECT_EQ(result.status, 0) << result.output;
  const Lines lines = Log();
  ExpectTrace(lines, 0);
  EXPECT_EQ(Lines(lines.begin() + 4, lines.end()),
            (Lines{"Polja: datum,teza", "Pretvarjam: 12.5 kg",
                   "Nisem našel ;, iščem ST, US, GS, NT ", "Ne zapisujem, ker ni ; niti ST "}));
  // The settings were loaded as at the start, with their log lines.
  const Lines all = LogTextsIn(folder_ / "log");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "Start");
}

TEST_F(ReplayProgramTest, ReplaysStandardInput) {
  // The quotes keep the shell from ending the command at the semicolon, and printf turns \n into
  // the line end. A pipeline's status is that of its last command, here the service.
  const auto result = RunCommand("printf '12.5;kg\\n' | " + Exe() + " --replay -");
  EXPECT_EQ(result.status, 0) << result.output;
  ExpectTrace(Log(), 0);
}

TEST_F(ReplayProgramTest, HandlesEachLineAsItArrives) {
  FILE* pipe = ::popen((Exe() + " --replay - >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::fputs("12.5;kg\n", pipe);
  // Output to a pipe is buffered; without the flush the line could stay in this process until
  // pclose and the wait below would be in vain.
  std::fflush(pipe);
  // The first line is decoded while the replay still waits for more input.
  bool seen = false;
  // Up to 400 looks 50 ms apart, so at least 20 s before giving up.
  for (int i = 0; i < 400 && !seen; ++i) {
    const Lines lines = Log();
    seen = std::find(lines.begin(), lines.end(), "Cilj: nikamor") != lines.end();
    if (!seen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(seen) << "the first line was not decoded before the input ended";
  std::fputs("12.5;kg\n", pipe);
  // Sends the second line, closes the pipe, which ends the program's input, and waits for it to
  // exit.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0);
  const Lines lines = Log();
  ExpectTrace(lines, 0);
  // Each message logs four lines, so the second trace starts at 4.
  ExpectTrace(lines, 4);
}

TEST_F(ReplayProgramTest, AFileThatCannotBeReadFailsClearlyBeforeAnythingIsLogged) {
  std::filesystem::create_directory(folder_ / "mapa");
  // One name does not exist and the other is a directory, which on Linux can be opened for reading
  // and fails only when read.
  for (const std::string name : {"ni.txt", "mapa"}) {
    SCOPED_TRACE(name);
    const auto file = (folder_ / name).string();
    const auto result = RunCommand(Exe() + " --replay " + ShellQuote(file));
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("ne morem odpreti datoteke " + file + ": "), std::string::npos)
        << result.output;
    // Not even the "Start" line may be there, so the file has to be checked before the service
    // logs anything.
    EXPECT_TRUE(LogTextsIn(folder_ / "log").empty());
  }
}

}  // namespace
}  // namespace quorin
