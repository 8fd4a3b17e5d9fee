/*
 * Walks the table that SettingsSchema() returns and checks it against the Settings struct, the ini
 * file and the key lookup. The first test compares each row's columns with one another; the next
 * three pass values through ReadSettingsKey or WriteSettingsKey with a vaga.ini in a temporary
 * folder and compare two Settings or the whole file text. Rows of numbered fields run once for
 * each slot, other rows once with slot 1. A new row is picked up by the loops, but one that the
 * editor writes also changes the literal file text expected here.
 */
#include "quorin/settings_schema.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quorin/ini_file.h"
#include "quorin/text_util.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using Texts = std::vector<std::string>;

// Each row's member must be able to hold its type, and its default must
// read back as that type.
TEST(SettingsSchemaTest, MembersMatchTheirTypesAndDefaults) {
  std::set<std::string> seen;
  for (const SettingsKey& row : SettingsSchema()) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    // Section and key are lowered first because the lookup ignores letter case: two rows that
    // differ only in case would be the same key. insert() returns false in its second part when
    // the name is already in the set.
    EXPECT_TRUE(seen.insert(LowerAscii(row.section) + "/" + LowerAscii(row.key)).second)
        << "listed twice";
    switch (row.type) {
      case IniType::Text:
        // A text row may hold a whole array of slots instead of one string, so a field row passes
        // without a plain string member.
        EXPECT_TRUE(std::holds_alternative<std::string Settings::*>(row.member) || row.IsField());
        break;
      case IniType::Integer:
        EXPECT_TRUE(std::holds_alternative<std::int32_t Settings::*>(row.member) ||
                    std::holds_alternative<std::monostate>(row.member));
        break;
      case IniType::Boolean:
        EXPECT_TRUE(std::holds_alternative<bool Settings::*>(row.member));
        // Going through string_view compares the characters; comparing the char pointers
        // themselves would not.
        EXPECT_TRUE(std::string_view(row.defaultValue) == "0" ||
                    std::string_view(row.defaultValue) == "1");
        break;
    }
    // Only the window's own values are without member and default.
    const bool windowValue = std::holds_alternative<std::monostate>(row.member);
    // Comparing two conditions for equality checks both directions: a row with a member needs a
    // default, and a row without one must not have it.
    EXPECT_EQ(windowValue, row.defaultValue == nullptr);
    EXPECT_EQ(windowValue, std::string_view(row.section) == "Forma");
    EXPECT_EQ(row.startLabel != nullptr, row.startLog != StartLog::Never);
    EXPECT_EQ(row.serviceOrder > 0, (row.readBy & kService) != 0);
    EXPECT_EQ(row.editorSlots > 0, row.IsField());
  }
}

TEST(SettingsSchemaTest, ANewSettingsHoldsTheDefaultsOfAMissingFile) {
  const Settings fresh;
  test::TestFolder folder;
  const IniFile missing = IniFile::Open(test::NativeFiles(), folder / "vaga.ini");
  Settings read;
  // These members start with values other than the defaults, so a read that left one untouched for
  // a missing key would show up as a difference, such as "x" against "9600".
  read.baudRate = read.target = "x";
  read.port = read.sqlLimit = 7;
  read.logOn = true;
  for (const SettingsKey& row : SettingsSchema()) {
    for (int slot = 1; slot <= (row.IsField() ? kFieldSlots : 1); ++slot) {
      ReadSettingsKey(missing, row, read, slot);
      EXPECT_EQ(SettingsValueText(row, fresh, slot, BoolSpelling::OneZero),
                SettingsValueText(row, read, slot, BoolSpelling::OneZero))
          << row.key;
    }
  }
  // The loop only proves that the struct and the table agree. These literals pin the values
  // themselves, so changing a default in both places still fails here.
  EXPECT_EQ(fresh.baudRate, "9600");
  EXPECT_EQ(fresh.dataBits, "8");
  EXPECT_EQ(fresh.flowControl, "None");
  EXPECT_EQ(fresh.parity, "None");
  EXPECT_EQ(fresh.stopBits, "1");
  EXPECT_EQ(fresh.target, "datoteka");
  EXPECT_EQ(fresh.port, 0);
  EXPECT_FALSE(fresh.logOn);
}

// What the editor's save of a missing file gives: its keys in table order.
TEST(SettingsSchemaTest, EditorKeysInTableOrderMakeTheFreshFile) {
  test::TestFolder folder;
  IniFile ini = IniFile::Open(test::NativeFiles(), folder / "vaga.ini");
  Settings settings;
  for (const SettingsKey& row : SettingsSchema()) {
    if ((row.writtenBy & kEditor) == 0) {
      continue;
    }
    if (!row.IsField()) {
      // Such a row has no Settings member to take a value from, so the test supplies 1 itself;
      // this is where left=1 to state=1 in the expected text come from.
      if (std::holds_alternative<std::monostate>(row.member)) {
        ini.WriteInteger(row.section, row.key, 1);  // the window's value
      } else {
        WriteSettingsKey(ini, row, settings);
      }
    }
    // The loop does not run at all for a plain row. For a field row it stops at editorSlots, which
    // is how the expected file comes to have six keys of each prefix.
    for (int slot = 1; row.IsField() && slot <= row.editorSlots; ++slot) {
      WriteSettingsKey(ini, row, settings, slot);
    }
  }
  std::string podatek;
  // The prefix is the outer loop, so all six "tip" keys come before the first "polje" key, as the
  // rows stand in the table.
  for (const char* prefix : {"tip", "polje", "data"}) {
    for (int slot = 1; slot <= 6; ++slot) {
      podatek += FieldKey(prefix, slot) + "=\r\n";
    }
  }
  EXPECT_EQ(test::ReadWholeFile(folder / "vaga.ini"),
            "[Vaga]\r\ntip=\r\n\r\n"
            "[Povezava]\r\nip=\r\nport=0\r\ncomname=\r\nbaudrate=9600\r\ndatabits=8\r\n"
            "flowcontrol=None\r\nparity=None\r\nstopbits=1\r\nodgovor=\r\n\r\n"
            "[Shranjevanje]\r\ndatoteka=\r\n\r\n"
            "[Podatek]\r\n" +
                podatek +
                "\r\n"
                "[Nastavitve]\r\nPisiLog=0\r\nskrij_com_nastavitve=0\r\navtomatsko_povezi_com=0\r\n"
                "\r\n"
                "[Forma]\r\nleft=1\r\ntop=1\r\nheight=1\r\nwidth=1\r\nstate=1\r\n");
}

// Distinct values through every key and back: no two rows share a key, and
// each reads its own type.
TEST(SettingsSchemaTest, EveryMemberRoundTripsThroughItsOwnKey) {
  Settings written;
  // One counter serves all rows, so no text or number is used twice, whichever member it goes to.
  int n = 0;
  for (const SettingsKey& row : SettingsSchema()) {
    // The visit picks the assignment by the member's type at compile time. A row without a member
    // matches none of the branches and sets nothing.
    std::visit(
        [&](auto member) {
          using Member = decltype(member);
          if constexpr (std::is_same_v<Member, std::string Settings::*>) {
            written.*member = "v" + std::to_string(++n);
          } else if constexpr (std::is_same_v<Member, std::int32_t Settings::*>) {
            written.*member = 1000 + ++n;
          } else if constexpr (std::is_same_v<Member, bool Settings::*>) {
            written.*member = true;
          } else if constexpr (std::is_same_v<Member, FieldArray Settings::*>) {
            for (int slot = 1; slot <= kFieldSlots; ++slot) {
              (written.*member)[slot] = "f" + std::to_string(++n);
            }
          }
        },
        row.member);
  }
  // Runs after the loop so that no numbered text can replace the kind. "Poljubno" is the kind that
  // ClassifyFieldKind maps to FieldSource::Custom.
  written.fieldKind.fill("Poljubno");
  test::TestFolder folder;
  {
    // The writing IniFile ends with this block, so the values read afterwards come from the file
    // and not from its memory.
    IniFile ini = IniFile::Open(test::NativeFiles(), folder / "vaga.ini");
    for (const SettingsKey& row : SettingsSchema()) {
      for (int slot = 1; slot <= (row.IsField() ? kFieldSlots : 1); ++slot) {
        WriteSettingsKey(ini, row, written, slot);
      }
    }
  }
  const IniFile ini = IniFile::Open(test::NativeFiles(), folder / "vaga.ini");
  Settings read;
  for (const SettingsKey& row : SettingsSchema()) {
    for (int slot = 1; slot <= (row.IsField() ? kFieldSlots : 1); ++slot) {
      ReadSettingsKey(ini, row, read, slot);
      // If two rows shared a key, the later write would win and the earlier row would read back
      // the other row's value, for example "v2" where "v1" was written.
      EXPECT_EQ(SettingsValueText(row, read, slot, BoolSpelling::OneZero),
                SettingsValueText(row, written, slot, BoolSpelling::OneZero))
          << row.section << "/" << row.KeyName(slot);
    }
  }
}

TEST(SettingsSchemaTest, FindIgnoresLetterCaseAndKnowsTheFieldKeys) {
  // A field key is found only with its two-digit number, so "TIP01" leads to the row "tip" while
  // the bare "tip" in Podatek leads nowhere. In Cilj and Vaga "tip" is an ordinary key and needs
  // no number.
  const struct {
    const char* section;
    const char* key;
    const char* found;  // section/key of the row, or null
  } cases[] = {
      {"podatek", "TIP01", "Podatek/tip"},
      {"Podatek", "polje10", "Podatek/polje"},
      {"Podatek", "data11", nullptr},
      {"Podatek", "tip", nullptr},
      {"CILJ", "tip", "Cilj/tip"},
      {"Vaga", "Tip", "Vaga/tip"},
      {"nastavitve", "pisilog", "Nastavitve/PisiLog"},
      {"SQL", "geslo", nullptr},
      {"Povezava", "datoteka", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    const SettingsKey* row = FindSettingsKey(c.section, c.key);
    if (c.found == nullptr) {
      EXPECT_EQ(row, nullptr);
    } else {
      // ASSERT leaves the test here on null, because the next line dereferences the row.
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(std::string(row->section) + "/" + row->key, c.found);
    }
  }
}

}  // namespace
}  // namespace quorin
