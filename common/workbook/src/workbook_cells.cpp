// The cells of a record's fields: the texts parsed into numbers, dates and
// times, and the header row (quorin/workbook_store.h).
#include "quorin/workbook_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "cells/cell_text.h"
#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads `width` digits at text[at].
int Digits(std::string_view text, std::size_t at, std::size_t width) {
  // Nothing is checked here: callers match the text with Shaped first, which proves that these
  // positions exist and hold digits.
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Matches `text` against a pattern of d (digit) and literal characters.
bool Shaped(std::string_view text, std::string_view shape) {
  // Equal lengths are required first, so that the loop can index both texts with one counter.
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !IsDigit(text[i]) : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

bool ValidDate(const LocalDateTime& at) {
  // February counts 29 days here; the leap year test below takes the day back for other years. The
  // month is tested before it is used as an index. 29.02.1900 fails, since 1900 divides by 100 but
  // not by 400.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (at.year < 1900 || at.month < 1 || at.month > 12 || at.day < 1 ||
      at.day > kDays[at.month - 1]) {
    return false;
  }
  const bool leap = (at.year % 4 == 0 && at.year % 100 != 0) || at.year % 400 == 0;
  return !(at.month == 2 && at.day == 29 && !leap);
}

bool ValidTime(const LocalDateTime& at) {
  // Upper bounds are enough, because the parts are read from plain digits and cannot be negative.
  // 24:00:00 and a leap second are refused.
  return at.hour < 24 && at.minute < 60 && at.second < 60;
}

// A time as a fraction of the day: 18:00:00 gives 64800 / 86400 = 0.75. A time that passed
// ValidTime stays below 1.
double SerialTime(const LocalDateTime& at) {
  return (at.hour * 3600.0 + at.minute * 60.0 + at.second) / 86400.0;
}

}  // namespace

// Rewrites the number with a point for std::from_chars, taking either comma or point as the
// decimal separator, once. There is no grouping of thousands: "1.234" is a little over one, and
// "1.234,5" throws. So does a text without digits.
double ParseDecimal(std::string_view text) {
  const std::string_view trimmed = TrimView(text);
  std::string normal;
  bool digits = false, separator = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (IsDigit(c)) {
      digits = true;
      normal += c;
    } else if ((c == ',' || c == '.') && !separator) {
      separator = true;
      normal += '.';
    } else if ((c == '-' || c == '+') && i == 0) {
      // A plus is dropped, since std::from_chars does not accept one.
      if (c == '-') {
        normal += c;
      }
    } else {
      // Clearing the flag refuses the whole text; otherwise "12a" would pass as 12.
      digits = false;
      break;
    }
  }
  double value = 0;
  if (digits) {
    const auto result = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    // A number beyond the double range (309 digits and more) is no number a
    // cell can hold.
    if (result.ec == std::errc() && result.ptr == normal.data() + normal.size() &&
        std::isfinite(value)) {
      return value;
    }
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljavno število");
}

LocalDateTime ParseDateText(std::string_view text) {
  LocalDateTime at;
  if (Shaped(text, "dd.dd.dddd")) {
    at.day = Digits(text, 0, 2);
    at.month = Digits(text, 3, 2);
    at.year = Digits(text, 6, 4);
    // The shape alone lets 31.02.2024 through; this refuses it.
    if (ValidDate(at)) {
      return at;
    }
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljaven datum");
}

LocalDateTime ParseTimeText(std::string_view text) {
  LocalDateTime at;
  if (Shaped(text, "dd:dd:dd")) {
    at.hour = Digits(text, 0, 2);
    at.minute = Digits(text, 3, 2);
    at.second = Digits(text, 6, 2);
    if (ValidTime(at)) {
      return at;
    }
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljaven čas");
}

LocalDateTime ParseDateTimeText(std::string_view text) {
  // The full shape is matched before cutting, so both substr calls stay in range. An impossible
  // date or time still throws from the part's own parser, whose message quotes just that part.
  if (Shaped(text, "dd.dd.dddd dd:dd:dd")) {
    LocalDateTime at = ParseDateText(text.substr(0, 10));
    const LocalDateTime time = ParseTimeText(text.substr(11));
    at.hour = time.hour;
    at.minute = time.minute;
    at.second = time.second;
    return at;
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" ni veljaven datum in čas");
}

std::optional<WorkbookCell> WriteFieldCell(std::string_view kind, std::string_view valueText,
                                           int column) {
  // Kinds are matched by the words they contain, so the order matters: "Datum in ura" must be
  // tried before "Datum", which it contains. An unknown kind gives no cell, and a value that does
  // not parse throws.
  std::optional<WorkbookCell> cell;
  const auto make = [&](CellType type, double number, std::string_view text) {
    cell = WorkbookCell{column, type, number, std::string(text)};
  };
  if (Contains(kind, "Stevilo")) {
    // Just an empty value becomes -999; one of blanks throws.
    make(CellType::Number, ParseDecimal(valueText.empty() ? "-999" : valueText), {});
  } else if (Contains(kind, "Tekst")) {
    make(CellType::Text, 0, valueText);
  } else if (Contains(kind, "Datum in ura")) {
    make(CellType::DateTime, ToSerialDate(ParseDateTimeText(valueText)), {});
  } else if (Contains(kind, "Datum")) {
    make(CellType::Date, ToSerialDate(ParseDateText(valueText)), {});
  }
  // Tested apart from the chain, so a time replaces a cell made above. The match is
  // case-sensitive: "Datum in ura" does not contain "Ura".
  if (Contains(kind, "Ura")) {
    make(CellType::Time, SerialTime(ParseTimeText(valueText)), {});
  }
  if (kind == "Poljubno") {
    make(CellType::Text, 0, valueText);
  }
  if (cell && cell->type == CellType::Text && cell->text.empty()) {
    cell.reset();  // an empty text leaves the cell empty
  }
  return cell;
}

bool CutToCellText(std::string& text) {
  return workbook::CutToUtf16Units(text, kMaxCellText);
}

HeaderRow MakeHeaderRow(const FieldArray& kinds, const FieldArray& names) {
  const int named = CountNamedFields(names);
  // Indexed by column number from 1, so slot 0 stays unused. A column has a cell once one of the
  // passes below touches it through `at`.
  std::array<std::optional<HeaderCell>, kFieldSlots + 1> cells;
  const auto at = [&](int column) -> HeaderCell& {
    if (!cells[column]) {
      cells[column] = HeaderCell{column, {}, false, false};
    }
    return *cells[column];
  };
  HeaderRow header;
  for (int column = 1; column <= named; ++column) {
    at(column).styled = true;
  }
  if (named >= 1) {
    // Runs over every slot, not just the named ones: a number field without a name still gets a
    // right-aligned cell with empty text.
    for (int i = 1; i <= kFieldSlots; ++i) {
      const std::string& kind = kinds[i];
      if (kind == "Datum in ura") {
        header.wideColumns.push_back(i);
        at(i).rightAligned = true;
      } else if (kind == "Datum" || kind == "Ura" || Contains(kind, "Stevilo")) {
        at(i).rightAligned = true;
      }
    }
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (!names[i].empty()) {
      at(i).text = names[i];
    }
  }
  // Collected last, so that the cells come out in column order with untouched columns left out.
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (cells[i]) {
      header.cells.push_back(*cells[i]);
    }
  }
  return header;
}

}  // namespace quorin
