#include "quorin/text_util.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin {
namespace {

TEST(TrimTest, RemovesEveryControlCodeAtTheEndsAndNothingInside) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  12.5;kg \r\n", "12.5;kg"},
      {std::string("\x01\x1f") + "a" + "\x7f", "a\x7f"},  // 127 is above 32: kept
      {"a \n b", "a \n b"},
      {std::string("\0a\0", 3), "a"},
      {"\xc5\xa1", "\xc5\xa1"},  // bytes of a UTF-8 letter are above 32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

TEST(TextBetweenTest, FirstStartMarkAndTheNextStopMarkAfterIt) {
  const struct {
    std::string text;
    std::string between;
  } cases[] = {
      {"S S      12.345 kg", "      12.345 "},
      {"kg S S 5 kg", " 5 "},        // a stop mark before the start mark does not count
      {"S S 1 kg S S 2 kg", " 1 "},  // the first start mark wins
      {"S Skg", ""},                 // the stop mark right after the start mark
      {"S S 12.345 g", ""},          // no stop mark
      {"S D 12.345 kg", ""},         // no start mark
      {"kgS S", ""},                 // the only stop mark lies before
      {"S S S kg", " S "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextBetween(c.text, "S S", "kg"), c.between) << '"' << c.text << '"';
  }
  // The stop mark may overlap where the start mark's letters could repeat.
  EXPECT_EQ(TextBetween("aXa", "a", "a"), "X");
  EXPECT_EQ(TextBetween("aaa", "aa", "a"), "");
}

}  // namespace
}  // namespace quorin
