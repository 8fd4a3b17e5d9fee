/*
 * Turns cell values into the text, column letters and calendar dates that a sheet shows, and trims
 * text to a limit in UTF-16 units. The functions stand alone, except that the comma form of a
 * number is built from the point form.
 */
#include "cells/cell_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quorin/text_util.h"

namespace quorin::workbook {

bool CutToUtf16Units(std::string& text, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = DecodeUtf8(text, i, c);
    // Characters from U+10000 up take a surrogate pair in UTF-16. With a limit of 3, "ab" and an
    // emoji is cut after "ab", since 2 + 2 exceeds 3.
    const std::size_t width = length != 0 && c >= 0x10000 ? 2 : 1;
    if (length == 0) {
      length = 1;
    }
    if (units + width > maxUnits) {
      text.resize(i);
      return true;
    }
    units += width;
    i += length;
  }
  return false;
}

std::string FormatNumber(double value) {
  std::array<char, 64> buffer{};
  // The shortest form of a double fits well within 64 characters, so the error code is not
  // checked. Large values may come out in exponent form, such as 1e+20.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::string FormatNumberComma(double value) {
  std::string text = FormatNumber(value);
  for (char& c : text) {
    if (c == '.') {
      c = ',';
    }
  }
  return text;
}

std::string ColumnName(int column) {
  std::string name;
  while (column > 0) {
    // Letters have no zero digit, hence the minus one in both steps: 28 gives B, then 27 / 26 = 1
    // gives A, so "AB". Zero or less gives an empty name.
    const int digit = (column - 1) % 26;
    name.insert(name.begin(), static_cast<char>('A' + digit));
    column = (column - 1) / 26;
  }
  return name;
}

LocalDateTime FromSerialDate(double serial) {
  long days = static_cast<long>(std::floor(serial));
  long seconds = std::lround((serial - static_cast<double>(days)) * 86400.0);
  // Rounding can reach a full day: a fraction of 0.999999 is 86399.91 seconds, which rounds to
  // 86400 and must become midnight of the next day.
  if (seconds >= 86400) {
    ++days;
    seconds -= 86400;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  long z = days - 25569 + 719468;  // 1899-12-30 is 25569 days before 1970-01-01
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  // Years are counted from March here, so mp 10 and 11 are January and February of the next year.
  // Serial 1 gives mp 9 and day 31: 1899-12-31.
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  LocalDateTime at;
  at.year = static_cast<int>(year);
  at.month = static_cast<int>(month);
  at.day = static_cast<int>(day);
  at.hour = static_cast<int>(seconds / 3600);
  at.minute = static_cast<int>(seconds / 60 % 60);
  at.second = static_cast<int>(seconds % 60);
  return at;
}

}  // namespace quorin::workbook
