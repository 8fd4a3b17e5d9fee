// The colour rule of the message view Memo1: each line's text colour follows
// from the line's own text, tested in a fixed order, the first match deciding.
// The background always stays the view's black. Pure functions, any thread.
#pragma once

#include <array>
#include <string_view>

#include "core/editor_view.h"

namespace quorin::editor {

enum class LineColour {
  Normal,      // the view's white
  PingFailed,  // "TCP ne morem pingat": red
  Connected,   // the TCP client's "Connected": green
  Connecting,  // the TCP client's "Connecting to": yellow
  Bracketed,   // a generic scale's message, data in "[" and "]": cyan
};

inline constexpr std::array<LineColour, 5> kLineColours{
    LineColour::Normal, LineColour::PingFailed, LineColour::Connected, LineColour::Connecting,
    LineColour::Bracketed};

inline constexpr Rgb kViewBackground{0, 0, 0};
inline constexpr Rgb kViewText{255, 255, 255};

// Case-sensitive tests in this order: "TCP ne morem pingat", "Connected",
// "Connecting to", "[" together with "]" (anywhere, in any order).
LineColour LineColourOf(std::string_view line);

Rgb TextColour(LineColour colour);

}  // namespace quorin::editor
