// Small text helpers shared by every part. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

// Removes every character of code 32 or less from both ends (and nothing inside).
std::string Trim(std::string_view text);
std::string_view TrimView(std::string_view text);

// The text between the first `startMark` and the first `stopMark` that begins
// at or after the end of it; empty when the start mark is missing or no stop
// mark follows it. TextBetween("S S  12.5 kg", "S S", "kg") == "  12.5 ".
std::string TextBetween(std::string_view text, std::string_view startMark,
                        std::string_view stopMark);

// ASCII lower case (the system compares only ASCII names without case).
std::string LowerAscii(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// The length of the well-formed UTF-8 character at text[i] (no overlong
// form, surrogate or code point above U+10FFFF), 0 when none; its code
// point in `c`. `i` must be inside `text`.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& c);

// UTF-8 as UTF-16 code units. Each byte that does not begin a well-formed
// sequence (a stray continuation byte, a cut or overlong sequence, an encoded
// surrogate, a code beyond U+10FFFF) becomes U+FFFD, so a damaged text is
// repaired, never refused.
std::u16string Utf8ToUtf16(std::string_view utf8);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8
// character replaced by U+FFFD, as the workbook store writes it; a scale's
// code-page bytes such as 0xB0 (°) then survive as a visible mark.
std::string RepairUtf8(std::string_view text);

}  // namespace quorin
