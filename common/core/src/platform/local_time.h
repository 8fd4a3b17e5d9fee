// The calendar fields of a moment in the machine's local time zone, for the
// system clock. Platform code: local_time_posix.cpp, local_time_win.cpp.
#pragma once

#include <ctime>

namespace quorin {

std::tm LocalTime(std::time_t seconds);

}  // namespace quorin
