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
class SwitchedLog;

// The typed value bound into a database statement.
struct SqlValue {
  enum class Type { None, Text, Decimal };
  Type type = Type::None;
  std::string text;  // Text: the text; Decimal: the number in point form ("12.50")
};

// The text that selects a field's value ("Datum", "P01Stevilo", ...).
using FieldKind = std::string;

struct FieldSlot {
  FieldKind kind;          // compared exactly; see ClassifyFieldKind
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

// What a FieldKind text selects. Kinds are compared exactly (letter case
// included); an empty kind, "<brez>" and every unknown text select nothing.
enum class FieldSource { None, Date, Time, DateAndTime, Custom, SlotText, SlotNumber };

struct FieldKindInfo {
  FieldSource source = FieldSource::None;
  int slot = 0;  // 1..10 for SlotText and SlotNumber, 0 otherwise
};

inline constexpr std::string_view kKindNone = "<brez>";
inline constexpr std::string_view kKindDate = "Datum";
inline constexpr std::string_view kKindTime = "Ura";
inline constexpr std::string_view kKindDateAndTime = "Datum in ura";
inline constexpr std::string_view kKindCustom = "Poljubno";

FieldKindInfo ClassifyFieldKind(std::string_view kind);

// "P03Tekst" and "P03Stevilo" for value slot 3.
std::string SlotTextKind(int slot);
std::string SlotNumberKind(int slot);

// The kinds the editor offers, in its order ("<brez>" .. "Poljubno", slot
// kinds of P01..P06 only).
const std::array<std::string_view, 17>& OfferedFieldKinds();

// Date and time texts of the record, by fixed patterns (":" separates the
// time), never by the locale.
inline constexpr std::string_view kShownDate = "dd.mm.yyyy";
inline constexpr std::string_view kShownTime = "hh:nn:ss";
inline constexpr std::string_view kShownDateTime = "dd.mm.yyyy hh:nn:ss";
inline constexpr std::string_view kSqlDate = "yyyy-mm-dd";
inline constexpr std::string_view kSqlTime = "hh:nn:ss";
inline constexpr std::string_view kSqlDateTime = "yyyy-mm-dd hh:nn:ss";

// Copies kinds, names and custom texts from the settings into the record.
void ConfigureRecord(OutputRecord& record, const Settings& settings);

// Starts the record of a new message: empties every value, forms the column
// list, logs "Polja: " + the column list, gives the date, time and custom fields their values for
// `now` (one reading of the clock) and forms the value list.
void PrepareRecord(OutputRecord& record, const Clock& clock, const SwitchedLog& log);

// The record side of filling value slot n (1..10) with `text`: every field of
// kind "Pnn" + "Tekst" takes the text; every field of kind "Pnn" + "Stevilo"
// takes ConvertNumber of it (run once per such field, logging to `log`) and its point form as a
// decimal; then the value list is formed again.
void StoreSlotValue(OutputRecord& record, int n, std::string_view text, const SwitchedLog& log);

// The non-empty names, and the non-empty sqlLiteral texts, in slot order,
// joined by ",".
std::string ColumnList(const OutputRecord& record);
std::string ValueList(const OutputRecord& record);

// 'text' with every single quote doubled, in single quotes: O'Brien -> 'O''Brien'.
std::string QuoteSqlText(std::string_view text);

// Number of non-empty field names among the ten slots (0..10).
int CountNamedFields(const FieldArray& names);

}  // namespace quorin
