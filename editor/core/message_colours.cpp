/*
 * Colours a message line in two steps: LineColourOf sorts it into a class by the marker texts it
 * contains, and TextColour turns that class into an Rgb.
 */
#include "core/message_colours.h"

namespace quorin::editor {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

LineColour LineColourOf(std::string_view line) {
  if (Contains(line, "TCP ne morem pingat")) {
    return LineColour::PingFailed;
  }
  if (Contains(line, "Connected")) {
    return LineColour::Connected;
  }
  if (Contains(line, "Connecting to")) {
    return LineColour::Connecting;
  }
  // Brackets are tested last, so "Connected [1]" is green, not cyan.
  if (Contains(line, "[") && Contains(line, "]")) {
    return LineColour::Bracketed;
  }
  return LineColour::Normal;
}

Rgb TextColour(LineColour colour) {
  switch (colour) {
    case LineColour::PingFailed:
      return {255, 0, 0};
    case LineColour::Connected:
      return {0, 128, 0};
    case LineColour::Connecting:
      return {255, 255, 0};
    case LineColour::Bracketed:
      return {0, 198, 198};
    case LineColour::Normal:
      // Normal shares the final return with any value outside the enum.
      break;
  }
  return kViewText;
}

}  // namespace quorin::editor
