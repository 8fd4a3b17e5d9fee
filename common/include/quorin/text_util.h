// Small text helpers shared by every part. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

// Removes every character of code 32 or less from both ends (and nothing inside).
std::string Trim(std::string_view text);
std::string_view TrimView(std::string_view text);

// The text between the first `startMark` and the next `stopMark` after it;
// empty when either mark is missing.
std::string TextBetween(std::string_view text, std::string_view startMark,
                        std::string_view stopMark);

// ASCII lower case (the system compares only ASCII names without case).
std::string LowerAscii(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace quorin
