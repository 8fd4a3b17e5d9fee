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

TEST(Utf8ToUtf16Test, ConvertsAndRepairsEachBadByteWithReplacementCharacter) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"teza 12.5", u"teza 12.5"},
      {"\xc4\x8d\xc5\xa1\xc5\xbe", u"\u010d\u0161\u017e"},   // č š ž
      {"\xe2\x82\xac", u"\u20ac"},                           // three bytes
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},                 // a surrogate pair
      {"\xef\xbf\xbd", u"\ufffd"},                           // U+FFFD itself
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // NUL is a character
      {"a\x80"
       "b",
       u"a\ufffdb"},                                      // stray continuation
      {"\xc4", u"\ufffd"},                                // cut at the end
      {"\xe2\x82x", u"\ufffd\ufffdx"},                    // cut inside: per byte
      {"\xc0\xaf", u"\ufffd\ufffd"},                      // overlong "/"
      {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},            // overlong, three bytes
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},              // U+10FFFF, the last
      {"\xff\xfe", u"\ufffd\ufffd"},                      // never in UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << '"' << c.utf8 << '"';
  }
}

}  // namespace
}  // namespace quorin
