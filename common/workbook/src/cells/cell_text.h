// Cell values as the workbook formats write them: numbers as text, column
// letters, serial dates, texts cut to a cell's limit, and the size of a
// sheet. Plain functions, no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorin/clock.h"

namespace quorin::workbook {

// The largest row index of an .xlsx or .ods sheet.
inline constexpr std::int64_t kMaxSheetRows = 1048576;

// Cuts UTF-8 `text` to at most `maxUnits` UTF-16 units, never inside a
// character (a byte that is not UTF-8 counts as one unit, the U+FFFD it
// becomes). True when it was cut.
bool CutToUtf16Units(std::string& text, std::size_t maxUnits);

// Shortest text that reads back as the same double, with a point.
std::string FormatNumber(double value);
// Same with a decimal comma (the delimited text form).
std::string FormatNumberComma(double value);

// Column letters of a 1-based column index (1 -> "A", 27 -> "AA").
std::string ColumnName(int column);

// The date and time of a serial date number, to the nearest second.
LocalDateTime FromSerialDate(double serial);

}  // namespace quorin::workbook
