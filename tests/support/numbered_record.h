// A record whose one field "n" (a number) tells which weighing it is: the
// store and crash tests count and order the rows by it. Plain function.
#pragma once

#include <string>

#include "quorin/output_record.h"

namespace quorin::test {

inline OutputRecord NumberedRecord(int n) {
  OutputRecord record;
  record.field[1] = {"P01Stevilo", "n", "", std::to_string(n), {}, ""};
  record.columnList = "n";
  record.valueList = std::to_string(n);
  return record;
}

}  // namespace quorin::test
