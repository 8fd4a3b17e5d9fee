// Number format codes of the date and time cells, as Excel's format grammar
// spells them, shared by .xlsx and .xls. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorin::workbook {

// The codes this store writes. The points are escaped: unescaped, some
// readers (SheetJS) take them for a decimal point, refuse the code and show
// the serial number; every program shows the escaped code the same.
inline constexpr std::string_view kDateCode = "dd\\.mm\\.yyyy";
inline constexpr std::string_view kTimeCode = "hh:mm:ss";
inline constexpr std::string_view kDateTimeCode = "dd\\.mm\\.yyyy hh:mm:ss";

// What a format code shows, independent of how its literal characters are
// written: "dd.mm.yyyy", "dd\.mm\.yyyy" and "DD\".\"MM.yyyy" give the same
// text, "dd/mm/yyyy" another. Compare two codes by comparing these.
std::string FormatMeaning(std::string_view code);

}  // namespace quorin::workbook
