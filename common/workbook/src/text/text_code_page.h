// The Windows ANSI code page that 8-bit delimited text files are read and
// written in: the system's own on Windows, windows-1250 (the code page of
// the users' region) elsewhere. Platform code in text_code_page_*.cpp.
#pragma once

#include <string>
#include <string_view>

namespace quorin::workbook {

// Its name, for log lines ("windows-1250").
std::string AnsiCodePageName();

// `utf8` in that code page; every character it lacks (and every byte that
// is not UTF-8) becomes "?" and is counted in `missing`.
std::string ToAnsiCodePage(std::string_view utf8, int& missing);

}  // namespace quorin::workbook
