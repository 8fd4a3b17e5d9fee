/*
 * Pins the two steps from a log line to its colour: LineColourOf sorts the line into a class by
 * the text it contains, and TextColour turns that class into an RGB value. Both tests call these
 * functions directly and share no state.
 */
#include "core/message_colours.h"

#include <gtest/gtest.h>

namespace quorin::editor {
namespace {

TEST(MessageColours, FirstMatchingTestDecides) {
  struct Case {
    const char* line;
    LineColour colour;
  };
  const Case cases[] = {
      {"TCP ne morem pingat", LineColour::PingFailed},
      {"20.12.2026 10:00:00 TCP ne morem pingat [10.0.0.5]", LineColour::PingFailed},
      {"Connected.", LineColour::Connected},
      {"Connected. Connecting to 10.0.0.5 [x]", LineColour::Connected},
      {"Connecting to 10.0.0.5.", LineColour::Connecting},
      {"Connecting to [10.0.0.5]", LineColour::Connecting},
      {"[12.5;kg;A17]", LineColour::Bracketed},
      {"]reversed[", LineColour::Bracketed},
      {"Disconnected.", LineColour::Normal},  // lower-case c: no match
      {"connected", LineColour::Normal},
      {"connecting to 10.0.0.5", LineColour::Normal},
      {"tcp ne morem pingat", LineColour::Normal},
      {"[12.5", LineColour::Normal},
      {"12.5]", LineColour::Normal},
      {"", LineColour::Normal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineColourOf(c.line), c.colour) << c.line;
  }
}

TEST(MessageColours, TextColours) {
  EXPECT_EQ(TextColour(LineColour::PingFailed), (Rgb{255, 0, 0}));
  EXPECT_EQ(TextColour(LineColour::Connected), (Rgb{0, 128, 0}));
  EXPECT_EQ(TextColour(LineColour::Connecting), (Rgb{255, 255, 0}));
  EXPECT_EQ(TextColour(LineColour::Bracketed), (Rgb{0, 198, 198}));
  EXPECT_EQ(TextColour(LineColour::Normal), (Rgb{255, 255, 255}));
}

}  // namespace
}  // namespace quorin::editor
