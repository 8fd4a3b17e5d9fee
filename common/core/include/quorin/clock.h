// Local wall-clock time and the fixed date/time patterns of the system.
//
// Every part that needs "now" takes a Clock&, so tests run at a fixed time.
// SystemClock reads the machine's local time; FixedClock holds a settable
// instant. Both are safe to call from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace quorin {

// A broken-down local date and time (month 1..12, day 1..31, hour 0..23).
struct LocalDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalDateTime Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  LocalDateTime Now() const override;
};

// A clock that stands still until Set() moves it; for tests and replays.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(LocalDateTime at) : at_(at) {}
  LocalDateTime Now() const override;
  void Set(LocalDateTime at);

 private:
  mutable std::mutex mutex_;
  LocalDateTime at_;
};

// Formats with the system's fixed pattern letters, never the locale:
// "yyyy" year, "mm" month, "dd" day, "hh" hour 00..23, "nn" minute, "ss" second,
// each zero-padded; every other character stands for itself.
// Example: FormatDateTime(t, "dd.mm.yyyy hh:nn:ss") -> "05.03.2024 14:07:09".
std::string FormatDateTime(const LocalDateTime& at, std::string_view pattern);

// Days since 1899-12-30 with the time as a fraction: the serial date number
// spreadsheets store (1900 date system, valid from 1900-03-01 on).
double ToSerialDate(const LocalDateTime& at);

}  // namespace quorin
