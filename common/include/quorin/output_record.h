// OutputRecord: the service's record of one scale message.
//
// Ten field slots (1..10, index 0 unused), each configured once with a kind
// (FieldKind text), a name (column / header) and a custom text (for
// "Poljubno"), and holding the current message's value in three forms. The
// column list and the value list are formed from them. One record per
// service, reused for every message; it belongs to the decoding thread while
// a message is decoded and is read by the store afterwards. Not thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "quorin/settings.h"

namespace quorin {

class Clock;
class LogSink;

// The typed value bound into a database statement.
struct SqlValue {
  enum class Type { None, Text, Decimal };
  Type type = Type::None;
  std::string text;  // Text: the text; Decimal: the number in point form ("12.50")
};

struct FieldSlot {
  std::string kind;        // FieldKind text, compared exactly
  std::string name;        // polje: column name / header text, may be empty
  std::string custom;      // data: the fixed text of a "Poljubno" field
  std::string valueText;   // value as shown and written to a workbook
  SqlValue sqlValue;       // value as bound into the insert
  std::string sqlLiteral;  // written form of sqlValue; empty when none
};

struct OutputRecord {
  std::array<FieldSlot, kFieldSlots + 1> field;  // 1..10
  std::string columnList;                        // non-empty names joined by ","
  std::string valueList;                         // non-empty sqlLiteral texts joined by ","
};

// Copies kinds, names and custom texts from the settings into the record.
void ConfigureRecord(OutputRecord& record, const Settings& settings);

// 'text' with every single quote doubled, in single quotes: O'Brien -> 'O''Brien'.
std::string QuoteSqlText(std::string_view text);

// Number of non-empty field names among the ten slots (0..10).
int CountNamedFields(const OutputRecord& record);

}  // namespace quorin
