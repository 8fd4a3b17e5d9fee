// The workbook store with .xls files: what the service stores reads back in
// xlrd and LibreOffice, a full sheet and a damaged file cost nothing stored.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorin/workbook_store.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "support/xls_readers.h"

namespace quorin {
namespace {

using test::StartingWith;
using test::TestFolder;

// Two appends run at different clock times. Only the first column follows the clock: columns 6 and
// 7 show 05.03.2024 and 14:07:09 in both rows of the CSV below.
TEST(XlsStoreTest, ServiceRecordsReadBackInXlrdAndLibreOffice) {
  TestFolder folder;
  const auto file = folder / "tehtanja.xls";
  test::Service service(file, test::kMixed);
  ASSERT_TRUE(service.Append("0012,50", "A17"));
  service.clock.Set(LocalDateTime{2024, 12, 31, 23, 59, 58});
  ASSERT_TRUE(service.Append("-999", "Žito"));
  EXPECT_EQ(service.log.Texts(), test::TwoRecordsLog(file));

  const std::vector<std::string> facts = test::XlrdFacts(file, true);
  EXPECT_EQ(StartingWith(facts, "sheet"), std::vector<std::string>{"sheet 1 vaga"});
  // Names in slots 1, 3 and 5: the first three cells formatted, right
  // alignment by kind, the date-time column 20 characters wide.
  EXPECT_EQ(
      StartingWith(facts, "cell 1!1,"),
      (std::vector<std::string>{"cell 1!1,1 text cas", "cell 1!1,2 blank ", "cell 1!1,3 text koda",
                                "cell 1!1,5 text teza", "cell 1!1,6 blank ", "cell 1!1,7 blank "}));
  // The whole list is compared, so it also proves what is absent: columns 4 and 8 have no cell in
  // the header row, while blank cells such as column 2 still carry a style.
  EXPECT_EQ(
      StartingWith(facts, "style 1!1,"),
      (std::vector<std::string>{"style 1!1,1 weight=700 fill=1,192,192,192 top=1 bottom=1 align=3",
                                "style 1!1,2 weight=700 fill=1,192,192,192 top=1 bottom=1 align=3",
                                "style 1!1,3 weight=700 fill=1,192,192,192 top=1 bottom=1 align=0",
                                "style 1!1,5 weight=400 fill=0,0,0,0 top=0 bottom=0 align=3",
                                "style 1!1,6 weight=400 fill=0,0,0,0 top=0 bottom=0 align=3",
                                "style 1!1,7 weight=400 fill=0,0,0,0 top=0 bottom=0 align=3"}));
  EXPECT_EQ(StartingWith(facts, "width"), std::vector<std::string>{"width 1!1 20"});
  // Cell types and the date formats.
  const std::vector<std::string> row2 = StartingWith(facts, "cell 1!2,");
  // Must stop the test here, since the lines below index the result. Column 4 has no cell, so from
  // row2[3] on the index lags the column by two: row2[3] is column 5.
  ASSERT_EQ(row2.size(), 7u) << test::Joined(facts);
  // Only the 16 characters up to the serial number are compared, because the time of day makes it
  // a long fraction.
  EXPECT_EQ(row2[0].substr(0, 16), "cell 1!2,1 date ");
  EXPECT_NE(row2[0].find(" fmt=dd\\.mm\\.yyyy hh:mm:ss"), std::string::npos) << row2[0];
  EXPECT_EQ(row2[1], "cell 1!2,2 number 12.5");
  EXPECT_EQ(row2[2], "cell 1!2,3 text A17");
  EXPECT_EQ(row2[3], "cell 1!2,5 number -999.0");
  // 45356 is the day serial of 05.03.2024; with no time of day it stays whole.
  EXPECT_EQ(row2[4], "cell 1!2,6 date 45356.0 fmt=dd\\.mm\\.yyyy");
  EXPECT_NE(row2[5].find(" fmt=hh:mm:ss"), std::string::npos) << row2[5];
  EXPECT_EQ(row2[6], "cell 1!2,8 text poljubno besedilo");

  const auto csv = test::LibreOfficeSheetsCsv(file, folder.Path());
  // Guards the at() below, which would throw if the sheet were missing.
  ASSERT_EQ(csv.count("vaga"), 1u);
  EXPECT_EQ(csv.at("vaga"),
            "cas,,koda,,teza,,,\n"
            "05.03.2024 14:07:09,12.5,A17,,-999,05.03.2024,14:07:09,poljubno besedilo\n"
            "31.12.2024 23:59:58,-999,Žito,,-999,31.12.2024,23:59:58,poljubno besedilo\n");
}

TEST(XlsStoreTest, FullSheetFailsTheSaveAndLeavesTheFile) {
  TestFolder folder;
  const auto file = folder / "poln.xls";
  // Rows 0 to 65535 use up all 65536 rows an .xls sheet can have, so the next append has no row to
  // go to.
  test::RunPython(
      "import xlwt\nb = xlwt.Workbook()\ns = b.add_sheet('vaga')\n"
      "for r in range(65536):\n    s.write(r, 0, r)\nb.save('" +
      file.string() + "')\n");
  // Read before the service exists, so the comparison at the end covers its construction as well
  // as the append.
  const std::string original = test::ReadWholeFile(file);
  test::Service service(file, test::Fields{{{"P01Stevilo", "teza"}}});
  EXPECT_FALSE(service.Append("1", ""));
  ASSERT_FALSE(service.log.Texts().empty());
  // rfind with position 0 matches only at the start, so the rest of the message is free to vary.
  EXPECT_EQ(service.log.Texts().back().rfind("Napaka pri shranjevanju: list je poln", 0), 0u)
      << service.log.Texts().back();
  EXPECT_EQ(test::ReadWholeFile(file), original);
}

TEST(XlsStoreTest, DamagedFileIsRefusedAndLeftUntouched) {
  const struct {
    const char* name;
    // Gets the bytes of a valid workbook and changes them in place.
    std::function<void(std::string&)> damage;
    const char* reason;
  } cases[] = {
      {"not a compound file", [](std::string& b) { b = "datum;teza\r\n1;2\r\n"; }, "OLE2"},
      {"cut short", [](std::string& b) { b.resize(b.size() / 2); }, "OLE2"},
      {"directory sector loops",
       [](std::string& b) {
         // The FAT lies in the sector the header names first.
         std::uint32_t fat = static_cast<unsigned char>(b[76]) | static_cast<unsigned char>(b[77])
                                                                     << 8;
         std::uint32_t dir = static_cast<unsigned char>(b[48]) | static_cast<unsigned char>(b[49])
                                                                     << 8;
         // Sector n starts at (n + 1) * 512, as the header fills the first 512 bytes, and each FAT
         // entry takes 4 bytes. With fat 2 and dir 3 this gives 3 * 512 + 12 = 1548.
         std::size_t at = (fat + 1) * 512 + 4 * dir;
         // The directory sector's entry now names itself as the next sector, so a reader following
         // the chain without a check would never reach its end.
         b[at] = static_cast<char>(dir & 0xFF);
         b[at + 1] = static_cast<char>(dir >> 8);
         // The upper half is cleared too, because an end-of-chain mark has those bytes set and the
         // entry would not equal dir.
         b[at + 2] = b[at + 3] = 0;
       },
       "zanka"},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    const auto file = folder / "tuj.xls";
    {
      // The inner scope ends this service before its file is read and damaged.
      test::Service maker(file, test::kMixed, false);
      ASSERT_TRUE(maker.Append("1", "x"));
    }
    std::string bytes = test::ReadWholeFile(file);
    c.damage(bytes);
    test::WriteWholeFile(file, bytes);
    test::Service service(file, test::kMixed);
    EXPECT_FALSE(service.Append("2", "y")) << c.name;
    const auto& lines = service.log.Texts();
    // Keeps the size() - 2 index below from wrapping around.
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[lines.size() - 2], "Napaka pri odpiranju, odpiram: " + file.string()) << c.name;
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.name << ": " << lines.back();
    // Compared with the damaged bytes, not the valid ones: a refused file must not be repaired or
    // replaced either.
    EXPECT_EQ(test::ReadWholeFile(file), bytes) << c.name;
  }
}

}  // namespace
}  // namespace quorin
