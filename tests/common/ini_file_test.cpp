/*
 * Checks that opening an absent vaga.ini is no error: each lookup then returns the default passed
 * with it, be it text, integer or boolean.
 */
#include "quorin/ini_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorin {
namespace {

using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

TEST(IniFileTest, MissingFileGivesDefaults) {
  TestFolder folder;
  const IniFile ini = IniFile::Open(folder / "vaga.ini");
  EXPECT_EQ(ini.ReadText("Povezava", "baudrate", "9600"), "9600");
  EXPECT_EQ(ini.ReadInteger("Povezava", "port", 0), 0);
  EXPECT_FALSE(ini.ReadBool("Nastavitve", "PisiLog", false));
}
}  // namespace
}  // namespace quorin
