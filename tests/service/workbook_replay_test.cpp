// The service end to end with target "datoteka": replayed scale messages
// become rows of the configured workbook.
#include <gtest/gtest.h>

#include <sstream>

#include "daemon_unit1.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "replay.h"
#include "support/log_folder.h"
#include "support/test_support.h"
#include "support/workbook_support.h"

namespace quorin {
namespace {

using test::Dump;
using test::Has;
using test::Joined;
using test::TestFolder;
using test::WriteWholeFile;

TEST(WorkbookReplayTest, ReplayedMessagesBecomeRows) {
  for (const std::string extension : {"xlsx", "ods"}) {
    TestFolder folder;
    const auto workbook = folder / ("tehtanja." + extension);
    WriteWholeFile(folder / "vaga.ini",
                   "[Vaga]\r\ntip=\r\n[Nastavitve]\r\nPisiLog=1\r\n[Cilj]\r\ntip=datoteka\r\n"
                   "[Shranjevanje]\r\ndatoteka=" +
                       workbook.string() +
                       "\r\n"
                       "[Podatek]\r\ntip01=Datum in ura\r\npolje01=datum\r\ntip02=P01Stevilo\r\n"
                       "polje02=teza\r\ntip03=P02Tekst\r\npolje03=enota\r\n");
    WriteWholeFile(folder / "zajem.txt", "12.5;kg\r\n0013,75;t\r\n");
    FixedClock clock({2024, 3, 5, 14, 7, 9});
    DailyLog log(test::NativeFiles(), folder / "log", clock);
    TDaemon1 daemon(test::NativeFiles(), folder.Path(), log, clock);
    std::istringstream noInput;
    std::ostringstream errors;
    ASSERT_EQ(RunReplay(daemon, (folder / "zajem.txt").string(), noInput, errors), 0)
        << errors.str();

    const auto logged = test::LogTextsIn(folder / "log");
    EXPECT_TRUE(Has(logged, "Datoteka ne obstaja, ustvarjam: " + workbook.string()))
        << Joined(logged);
    // One save line per record, whether the two are stored one by one (the
    // second then opens the file the first made) or as one group (both go
    // into the new file).
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Shranjeno: " + workbook.string()), 2)
        << Joined(logged);

    const auto lines = Dump(extension, workbook);
    const std::string all = Joined(lines);
    EXPECT_NE(all.find("vaga!A1 s datum"), std::string::npos) << all;
    EXPECT_NE(all.find("vaga!A2 d 2024-03-05T14:07:09"), std::string::npos) << all;
    EXPECT_TRUE(Has(lines, "vaga!B2 n 12.5")) << all;
    EXPECT_TRUE(Has(lines, "vaga!C2 s kg")) << all;
    EXPECT_TRUE(Has(lines, "vaga!B3 n 13.75")) << all;
    EXPECT_TRUE(Has(lines, "vaga!C3 s t")) << all;
  }
}

}  // namespace
}  // namespace quorin
