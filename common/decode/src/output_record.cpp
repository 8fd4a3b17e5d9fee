/*
 * Turns the configured fields of one message's record into display text, bindable SQL values and
 * the joined column and value lists. Kinds, names and custom texts are set first; preparing the
 * record then wipes the previous message's values and fills the clock and custom fields. Slot
 * values must be stored after that, since preparing would erase them. Each stage that changes
 * values rebuilds the value list from the per-field literals.
 */
#include "quorin/output_record.h"

#include <cstdio>

#include "quorin/clock.h"
#include "quorin/slot_values.h"
#include "quorin/switched_log.h"

namespace quorin {
namespace {

// Slot kinds are exactly "P" + two digits 01..10 + suffix.
int SlotOfKind(std::string_view kind, std::string_view suffix) {
  // The exact length check comes first, so reading indexes 0 to 2 is within bounds even for an
  // empty kind.
  if (kind.size() != 3 + suffix.size() || kind[0] != 'P' || !kind.ends_with(suffix)) {
    return 0;
  }
  const char tens = kind[1];
  const char ones = kind[2];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') {
    return 0;
  }
  const int slot = (tens - '0') * 10 + (ones - '0');
  // Zero doubles as "no such slot": "P07Tekst" gives 7, while "P00Tekst" and "P17Tekst" both give
  // 0.
  return slot >= 1 && slot <= kValueSlots ? slot : 0;
}

// The literal must be built before sqlText is moved into sqlValue. An empty text still yields a
// literal of two quotes, so the field keeps its place in the value list.
void SetText(FieldSlot& field, std::string shown, std::string sqlText) {
  field.valueText = std::move(shown);
  field.sqlLiteral = QuoteSqlText(sqlText);
  field.sqlValue = SqlValue{SqlValue::Type::Text, std::move(sqlText)};
}

std::string JoinNonEmpty(const OutputRecord& record, std::string FieldSlot::*member) {
  std::string list;
  for (int i = 1; i <= kFieldSlots; ++i) {
    const std::string& item = record.field[i].*member;
    if (item.empty()) {
      continue;
    }
    if (!list.empty()) {
      list += ',';
    }
    list += item;
  }
  return list;
}

}  // namespace

FieldKindInfo ClassifyFieldKind(std::string_view kind) {
  if (kind == kKindDate) {
    return {FieldSource::Date, 0};
  }
  if (kind == kKindTime) {
    return {FieldSource::Time, 0};
  }
  if (kind == kKindDateAndTime) {
    return {FieldSource::DateAndTime, 0};
  }
  if (kind == kKindCustom) {
    return {FieldSource::Custom, 0};
  }
  if (const int slot = SlotOfKind(kind, "Tekst"); slot != 0) {
    return {FieldSource::SlotText, slot};
  }
  if (const int slot = SlotOfKind(kind, "Stevilo"); slot != 0) {
    return {FieldSource::SlotNumber, slot};
  }
  // A kind that matches nothing, "<brez>" included, gets the default info and receives no value
  // here.
  return {};
}

std::string SlotTextKind(int slot) {
  return SlotName(slot) + "Tekst";
}
std::string SlotNumberKind(int slot) {
  return SlotName(slot) + "Stevilo";
}

// The choices stop at P06, yet ClassifyFieldKind also accepts higher slots up to kValueSlots. The
// array is static, so the returned reference stays valid.
const std::array<std::string_view, 17>& OfferedFieldKinds() {
  static constexpr std::array<std::string_view, 17> kinds = {
      "<brez>",     "Datum",    "Ura",        "Datum in ura", "P01Stevilo", "P01Tekst",
      "P02Stevilo", "P02Tekst", "P03Stevilo", "P03Tekst",     "P04Stevilo", "P04Tekst",
      "P05Stevilo", "P05Tekst", "P06Stevilo", "P06Tekst",     "Poljubno"};
  return kinds;
}

void ConfigureRecord(OutputRecord& record, const Settings& settings) {
  for (int i = 1; i <= kFieldSlots; ++i) {
    FieldSlot& slot = record.field[i];
    slot.kind = settings.fieldKind[i];
    slot.name = settings.fieldName[i];
    // Custom text is taken over only for the custom kind; any other kind clears what an earlier
    // configuration left.
    slot.custom = settings.fieldKind[i] == kKindCustom ? settings.fieldData[i] : std::string();
  }
}

void PrepareRecord(OutputRecord& record, const Clock& clock, const SwitchedLog& log) {
  for (int i = 1; i <= kFieldSlots; ++i) {
    FieldSlot& field = record.field[i];
    // The record is reused, so without this a slot absent from the new message would show the
    // previous message's value.
    field.valueText.clear();
    field.sqlLiteral.clear();
    field.sqlValue = SqlValue{};
  }
  record.columnList = ColumnList(record);
  log.Write("Polja: " + record.columnList);
  // One clock reading serves all fields, so separate date and time fields cannot fall on different
  // sides of midnight.
  const LocalDateTime now = clock.Now();
  for (int i = 1; i <= kFieldSlots; ++i) {
    FieldSlot& field = record.field[i];
    switch (ClassifyFieldKind(field.kind).source) {
      case FieldSource::Date:
        SetText(field, FormatDateTime(now, kShownDate), FormatDateTime(now, kSqlDate));
        break;
      case FieldSource::Time:
        SetText(field, FormatDateTime(now, kShownTime), FormatDateTime(now, kSqlTime));
        break;
      case FieldSource::DateAndTime:
        SetText(field, FormatDateTime(now, kShownDateTime), FormatDateTime(now, kSqlDateTime));
        break;
      case FieldSource::Custom:
        SetText(field, field.custom, field.custom);
        break;
      // Slot kinds stay empty here until StoreSlotValue delivers their value.
      default:
        break;
    }
  }
  record.valueList = ValueList(record);
}

// Several fields may share a slot, and each match is filled. For "12,50 kg" a number field shows
// "12,50" and gets the unquoted literal 12.50, while a text field keeps the whole text in quotes.
void StoreSlotValue(OutputRecord& record, int n, std::string_view text, const SwitchedLog& log) {
  const std::string textKind = SlotTextKind(n);
  const std::string numberKind = SlotNumberKind(n);
  for (int i = 1; i <= kFieldSlots; ++i) {
    FieldSlot& field = record.field[i];
    if (field.kind == textKind) {
      SetText(field, std::string(text), std::string(text));
    }
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    FieldSlot& field = record.field[i];
    if (field.kind == numberKind) {
      std::string number = ConvertNumber(text, log);
      std::string point = PointForm(number);
      field.valueText = std::move(number);
      // Copied, not moved, because the next line still needs point.
      field.sqlLiteral = point;
      field.sqlValue = SqlValue{SqlValue::Type::Decimal, std::move(point)};
    }
  }
  record.valueList = ValueList(record);
}

std::string ColumnList(const OutputRecord& record) {
  return JoinNonEmpty(record, &FieldSlot::name);
}

std::string ValueList(const OutputRecord& record) {
  return JoinNonEmpty(record, &FieldSlot::sqlLiteral);
}

std::string QuoteSqlText(std::string_view text) {
  std::string out;
  // Room for the two outer quotes only; doubled inner quotes may make the string grow.
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += '\'';
    }
    out += c;
  }
  out += '\'';
  return out;
}

int CountNamedFields(const FieldArray& names) {
  int count = 0;
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (!names[i].empty()) {
      ++count;
    }
  }
  return count;
}

}  // namespace quorin
