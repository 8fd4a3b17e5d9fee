#include "quorin/slot_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/switched_log.h"
#include "support/log_folder.h"
#include "support/test_support.h"

namespace quorin {
namespace {

using test::LogTextsIn;
using test::TestFolder;

// The process runs in the "C" locale (decimal point), so these cases also show
// that the decimal comma rule does not depend on the locale.
TEST(ConvertNumberTest, NumberAndPointFormsAndTheFailureLines) {
  const struct {
    std::string text;
    std::string number;
    std::string point;
    std::optional<std::string> logged;  // the text in the failure line, if any
  } cases[] = {
      {"+0012.50kg", "0012,50", "0012.50", std::nullopt},
      {"12,5", "12,5", "12.5", std::nullopt},
      {"-3.2", "-3,2", "-3.2", std::nullopt},
      {"-0.75", "-0,75", "-0.75", std::nullopt},
      {"- 12.5 kg", "-12,5", "-12.5", std::nullopt},
      {"kg -7", "-7", "-7", std::nullopt},  // the "-" stands before the number
      {"ID-17", "17", "17", std::nullopt},  // the "-" belongs to the word before it
      {"Š-5", "5", "5", std::nullopt},
      {"A1-5", "15", "15", std::nullopt},
      {"N:-3", "-3", "-3", std::nullopt},
      {"-\t 8", "-8", "-8", std::nullopt},
      {"- kg 4", "4", "4", std::nullopt},  // something else stands between them
      {"--5", "-5", "-5", std::nullopt},
      {"12-3", "123", "123", std::nullopt},  // a "-" after a digit is dropped
      {"5-", "5", "5", std::nullopt},
      {"12.5 t", "12,5", "12.5", std::nullopt},
      {"7", "7", "7", std::nullopt},
      {"12,", "12,", "12.", std::nullopt},
      {",5", ",5", ".5", std::nullopt},
      {"-.5", "-,5", "-.5", std::nullopt},
      {"1.234,5", "-999", "-999", "1,234,5"},
      {"1.5.3", "-999", "-999", "1,5,3"},
      {"1,5,3", "-999", "-999", "1,5,3"},
      {"GS", "-999", "-999", ""},
      {"", "-999", "-999", ""},
      {",", "-999", "-999", ","},
      {"-", "-999", "-999", ""},  // a sign without digits is no number
      {"-,", "-999", "-999", ","},
      {"-1,2,3", "-999", "-999", "-1,2,3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.text + '"');
    TestFolder folder;
    FixedClock clock({2024, 3, 5, 14, 7, 9});
    DailyLog log(test::NativeFiles(), folder / "log", clock);

    const std::string number = ConvertNumber(c.text, SwitchedLog(log, true));
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(PointForm(number), c.point);

    std::vector<std::string> expected;
    if (c.logged) {
      expected = {"Napaka pri pretvorbi " + *c.logged + " v število:",
                  "\"" + *c.logged + "\" ni veljavno decimalno število"};
    }
    EXPECT_EQ(LogTextsIn(folder / "log"), expected);

    // With the log switch off (no log) the result is the same.
    EXPECT_EQ(ConvertNumber(c.text, SwitchedLog()), c.number);
  }
}

TEST(SlotValuesTest, StoreClearAndSlotRange) {
  SlotValues slots;
  StoreSlotValue(slots, 1, "12.5");
  StoreSlotValue(slots, 10, "");
  EXPECT_EQ(slots.Text(1), "12.5");
  EXPECT_TRUE(slots.Filled(1));
  EXPECT_TRUE(slots.Filled(10));  // an empty piece still fills its slot
  EXPECT_EQ(slots.Text(10), "");
  EXPECT_FALSE(slots.Filled(2));

  slots.Clear();
  for (int n = 1; n <= kValueSlots; ++n) {
    EXPECT_FALSE(slots.Filled(n)) << n;
    EXPECT_EQ(slots.Text(n), "") << n;
  }
  EXPECT_THROW(slots.Store(0, "x"), std::out_of_range);
  EXPECT_THROW(slots.Store(11, "x"), std::out_of_range);
  EXPECT_EQ(SlotName(3), "P03");
  EXPECT_EQ(SlotName(10), "P10");
}

}  // namespace
}  // namespace quorin
