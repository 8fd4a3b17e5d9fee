/*
 * Checks the daily log by the exact bytes it leaves on disk. Each test points a DailyLog at a
 * folder inside its own TestFolder and hands it a clock the test controls, so both the file name
 * and the time stamp are known beforehand. Text goes in through WriteLog and the resulting file is
 * read back whole, or split into entries for the threaded test. Failures must come out of WriteLog
 * as LogError.
 */
#include "quorin/daily_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quorin {
namespace {

using test::ReadWholeFile;
using test::TestFolder;

// Day, month, hour, minute and second include values below ten, so the expected texts also prove
// the zero padding: 07.03.2024 14.05.09.
constexpr LocalDateTime kAt{2024, 3, 7, 14, 5, 9, 0};

TEST(DailyLogTest, EntryFormatAndFileName) {
  // Line breaks inside the text are dropped, not replaced by a space, and the entry's own end is
  // always CR LF twice. An empty text still leaves a stamp and its space.
  const struct {
    const char* text;
    const char* entry;
  } cases[] = {
      {"abc", "07.03.2024 14.05.09 abc\r\n\r\n"},
      {"abc\r\n", "07.03.2024 14.05.09 abc\r\n\r\n"},
      {"a\rb\nc\r\nd", "07.03.2024 14.05.09 abcd\r\n\r\n"},
      {"", "07.03.2024 14.05.09 \r\n\r\n"},
      {"TCP ping ok, čakam podatke", "07.03.2024 14.05.09 TCP ping ok, čakam podatke\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, since entries append and an earlier one would spoil the
    // comparison.
    TestFolder folder;
    FixedClock clock(kAt);
    DailyLog log(test::NativeFiles(), folder / "log",
                 clock);  // the folder is created by the first entry
    log.WriteLog(c.text);
    EXPECT_EQ(ReadWholeFile(folder / "log" / "Log_2024_03_07.txt"), c.entry) << c.text;
  }
}

TEST(DailyLogTest, LongTextsAreCutOnACharacterBoundaryAndMarked) {
  const std::string full(DailyLog::kMaxEntryText, 'a');
  const std::string stamp = "07.03.2024 14.05.09 ";
  // The limit is 4096 bytes, and the mark gives the size of the whole text, not of the part cut
  // off. In the "č" case 4095 + 2 + 1 = 4098 bytes come in and 4095 are kept.
  const struct {
    std::string text;
    std::string entryText;
  } cases[] = {
      {full, full},
      {full + "\r\n", full},  // the line break does not count
      {full + "b", full + " ... (skrajšano, vseh 4097 bajtov)"},
      // "č" would straddle the limit: it goes whole.
      {full.substr(1) + "čx", full.substr(1) + " ... (skrajšano, vseh 4098 bajtov)"},
      {std::string(64 * 1024, ','),
       std::string(DailyLog::kMaxEntryText, ',') + " ... (skrajšano, vseh 65536 bajtov)"},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    FixedClock clock(kAt);
    DailyLog log(test::NativeFiles(), folder / "log", clock);
    log.WriteLog(c.text);
    EXPECT_EQ(ReadWholeFile(folder / "log" / "Log_2024_03_07.txt"),
              stamp + c.entryText + "\r\n\r\n")
        << c.text.size();
  }
}

TEST(DailyLogTest, EntriesAppendAndANewDayStartsANewFile) {
  TestFolder folder;
  FixedClock clock(kAt);
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  log.WriteLog("one");
  log.WriteLog("two");
  // The same log object goes on: the date is looked up at each write, not once at construction.
  clock.Set(LocalDateTime{2024, 3, 8, 0, 0, 1, 0});
  log.WriteLog("three");
  EXPECT_EQ(ReadWholeFile(folder / "log" / "Log_2024_03_07.txt"),
            "07.03.2024 14.05.09 one\r\n\r\n07.03.2024 14.05.09 two\r\n\r\n");
  EXPECT_EQ(ReadWholeFile(folder / "log" / "Log_2024_03_08.txt"),
            "08.03.2024 00.00.01 three\r\n\r\n");
}

// A clock that moves on by one step at every reading, to show which reading
// names the file and which stamps the entry.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::vector<LocalDateTime> steps) : steps_(std::move(steps)) {}
  // Stays on the last step once the others are used up. The list must hold at least one step, or
  // size() - 1 wraps around.
  LocalDateTime Now() const override { return steps_[std::min(next_++, steps_.size() - 1)]; }

 private:
  std::vector<LocalDateTime> steps_;
  mutable std::size_t next_ = 0;
};

TEST(DailyLogTest, FileNameDateIsTakenBeforeTheTimeStamp) {
  TestFolder folder;
  SteppingClock clock(
      {LocalDateTime{2024, 3, 7, 23, 59, 59, 999}, LocalDateTime{2024, 3, 8, 0, 0, 0, 0}});
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  log.WriteLog("midnight");
  EXPECT_EQ(ReadWholeFile(folder / "log" / "Log_2024_03_07.txt"),
            "08.03.2024 00.00.00 midnight\r\n\r\n");
}

TEST(DailyLogTest, FailuresAreRaised) {
  TestFolder folder;
  FixedClock clock(kAt);
  test::WriteWholeFile(folder / "log", "a file where the folder should be");
  DailyLog blockedFolder(test::NativeFiles(), folder / "log", clock);
  EXPECT_THROW(blockedFolder.WriteLog("x"), LogError);

  // A folder under the log file's name makes opening the file fail, although the log folder itself
  // is fine.
  std::filesystem::create_directories(folder / "log2" / "Log_2024_03_07.txt");
  DailyLog blockedFile(test::NativeFiles(), folder / "log2", clock);
  EXPECT_THROW(blockedFile.WriteLog("x"), LogError);
  // Once the obstacle is gone the next entry is written normally.
  std::filesystem::remove(folder / "log2" / "Log_2024_03_07.txt");
  blockedFile.WriteLog("after");
  EXPECT_EQ(ReadWholeFile(folder / "log2" / "Log_2024_03_07.txt"),
            "07.03.2024 14.05.09 after\r\n\r\n");
}

TEST(DailyLogTest, EntriesFromManyThreadsNeverInterleave) {
  TestFolder folder;
  FixedClock clock(kAt);
  DailyLog log(test::NativeFiles(), folder / "log", clock);
  const std::string line(300, 'x');
  {
    // Leaving this block joins the threads, so every entry is written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          log.WriteLog(line);
        }
      });
    }
  }
  const auto texts = test::LogTexts(folder / "log" / "Log_2024_03_07.txt");
  // 8 threads with 50 entries each; a lost or split entry changes the count or fails the
  // comparison below.
  ASSERT_EQ(texts.size(), 400u);
  for (const auto& text : texts) {
    ASSERT_EQ(text, line);
  }
}

}  // namespace
}  // namespace quorin
