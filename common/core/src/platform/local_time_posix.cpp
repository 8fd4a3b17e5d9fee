/*
 * Breaks a time into local calendar fields with localtime_r, which fills the caller's struct, not
 * a shared one.
 */
#include "local_time.h"

namespace quorin {

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace quorin
