// What the queue and store benchmarks share: a record of the size a weighing
// has (date and time, weight, unit, code) and a percentile of measured times.
// Plain functions; no state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "quorin/output_record.h"

namespace quorin::bench {

// Slot by slot: GCC 12 at -O3 takes a braced slot's temporaries for
// uninitialised strings.
inline void FillSlot(FieldSlot& slot, const char* kind, const char* name, const char* valueText,
                     SqlValue::Type type, const char* sqlText, const char* sqlLiteral) {
  slot.kind = kind;
  slot.name = name;
  slot.valueText = valueText;
  slot.sqlValue.type = type;
  slot.sqlValue.text = sqlText;
  slot.sqlLiteral = sqlLiteral;
}

inline OutputRecord Weighing() {
  OutputRecord record;
  FillSlot(record.field[1], "Datum in ura", "datum", "05.03.2024 14:07:09", SqlValue::Type::Text,
           "2024-03-05 14:07:09", "'2024-03-05 14:07:09'");
  FillSlot(record.field[2], "P01Stevilo", "teza", "12,5", SqlValue::Type::Decimal, "12.5", "12.5");
  FillSlot(record.field[3], "P02Tekst", "enota", "kg", SqlValue::Type::Text, "kg", "'kg'");
  FillSlot(record.field[4], "P03Tekst", "oznaka", "A17", SqlValue::Type::Text, "A17", "'A17'");
  record.columnList = "datum,teza,enota,oznaka";
  record.valueList = "'2024-03-05 14:07:09',12.5,'kg','A17'";
  return record;
}

// The value below which the share `p` (0 to 1) of `values` lies; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

}  // namespace quorin::bench
