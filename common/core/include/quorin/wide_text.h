// UTF-8 to the UTF-16 of the Windows API, for the *_win.cpp files of every
// layer (Windows builds only). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

// `utf8` as UTF-16; a byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring WidenUtf8(std::string_view utf8);

}  // namespace quorin
