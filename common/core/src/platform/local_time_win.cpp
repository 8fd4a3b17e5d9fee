/*
 * Breaks a time into local calendar fields; this localtime_s takes the result first.
 */
#include "local_time.h"

namespace quorin {

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace quorin
