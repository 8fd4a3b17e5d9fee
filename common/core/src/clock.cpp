/*
 * Turns the system's instant into broken-down local time, and broken-down time into pattern text
 * or a spreadsheet serial number. Both conversions work only on the fields they are handed, so
 * they read no clock, time zone or locale. Neither checks that the fields form a real date.
 */
#include "quorin/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace quorin {
namespace {

void AppendPadded(std::string& out, int value, int width) {
  char buffer[16];
  // The width is a minimum: 5 gives "05" at width 2, while a year of 12345 keeps its five digits.
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  out += buffer;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
long DaysFromCivil(int y, int m, int d) {
  // The year is counted from March, so a leap day falls at its end and shifts no later month.
  // 1970-01-01 becomes year 1969, day 306.
  y -= m <= 2 ? 1 : 0;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

LocalDateTime SystemClock::Now() const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const std::tm local = LocalTime(seconds);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return LocalDateTime{local.tm_year + 1900,
                       local.tm_mon + 1,
                       local.tm_mday,
                       local.tm_hour,
                       local.tm_min,
                       local.tm_sec,
                       static_cast<int>(ms.count())};
}

LocalDateTime FixedClock::Now() const {
  // Shares the mutex with Set, so a reader cannot get a half-replaced date.
  std::lock_guard lock(mutex_);
  return at_;
}

void FixedClock::Set(LocalDateTime at) {
  std::lock_guard lock(mutex_);
  at_ = at;
}

std::string FormatDateTime(const LocalDateTime& at, std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (std::size_t i = 0; i < pattern.size();) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("yyyy")) {
      AppendPadded(out, at.year, 4);
      i += 4;
    } else if (rest.starts_with("mm")) {
      AppendPadded(out, at.month, 2);
      i += 2;
    } else if (rest.starts_with("dd")) {
      AppendPadded(out, at.day, 2);
      i += 2;
    } else if (rest.starts_with("hh")) {
      AppendPadded(out, at.hour, 2);
      i += 2;
    } else if (rest.starts_with("nn")) {
      AppendPadded(out, at.minute, 2);
      i += 2;
    } else if (rest.starts_with("ss")) {
      AppendPadded(out, at.second, 2);
      i += 2;
    } else {
      // An incomplete group lands here too: "mmm" in March gives "03m".
      out += pattern[i];
      ++i;
    }
  }
  return out;
}

double ToSerialDate(const LocalDateTime& at) {
  const long days = DaysFromCivil(at.year, at.month, at.day) - DaysFromCivil(1899, 12, 30);
  // Milliseconds are left out; 1970-01-02 12:00:00 gives 25570.5.
  const double seconds = at.hour * 3600.0 + at.minute * 60.0 + at.second;
  return static_cast<double>(days) + seconds / 86400.0;
}

}  // namespace quorin
