/*
 * Sets up a record's field slots from the settings, counts the named ones and quotes text for SQL.
 */
#include "quorin/output_record.h"

namespace quorin {

void ConfigureRecord(OutputRecord& record, const Settings& settings) {
  for (int i = 1; i <= kFieldSlots; ++i) {
    FieldSlot& slot = record.field[i];
    slot.kind = settings.fieldKind[i];
    slot.name = settings.fieldName[i];
    // Other kinds clear the custom text, so none survives from an earlier configuration.
    slot.custom = settings.fieldKind[i] == "Poljubno" ? settings.fieldData[i] : std::string();
  }
}

std::string QuoteSqlText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // Doubling keeps a quote inside the literal: O'Hara becomes 'O''Hara'.
    if (c == '\'') {
      out += '\'';
    }
    out += c;
  }
  out += '\'';
  return out;
}

int CountNamedFields(const OutputRecord& record) {
  int count = 0;
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (!record.field[i].name.empty()) {
      ++count;
    }
  }
  return count;
}

}  // namespace quorin
