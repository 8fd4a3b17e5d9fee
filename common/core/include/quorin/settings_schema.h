// The vaga.ini schema: every section and key both programs know, with its
// type, default, the Settings member it fills, the label the service's start
// logs it with, and which program reads and writes it.
//
// The table is the one place these facts live: LoadServiceSettings reads the
// service's keys in ServiceReadingOrder() and logs them by their labels; the
// editor's load and save walk the same rows (its window position keys have
// no Settings member and no default: the window supplies both); the
// defaults of a new Settings come from it. Rows are in the order of a file
// the editor writes from scratch, then the keys only the service reads.
//
// Field keys (tip, polje, data of [Podatek]) are one row each, standing for
// the keys prefix + "01" .. prefix + "10" (FieldKey). The table is constant
// data; any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorin/settings.h"

namespace quorin {

class IniFile;

enum class IniType { Text, Integer, Boolean };

// Which programs read or write a key (bits).
enum Programs : unsigned {
  kNoProgram = 0,
  kService = 1u << 0,  // quorinservice
  kEditor = 1u << 1,   // quorinedit
};

// When the service's start writes a key's value to the log.
enum class StartLog {
  Never,
  Always,     // whatever the log switch (the scale type and the switch itself)
  LogOn,      // right after reading it, with the log switch on
  SqlTarget,  // after all the keys, with the log switch on and a target other than "datoteka"
};

using SettingsMember = std::variant<std::monostate, std::string Settings::*, bool Settings::*,
                                    std::int32_t Settings::*, FieldArray Settings::*>;

struct SettingsKey {
  const char* section;
  const char* key;  // the prefix for a field key ("tip" for tip01..tip10)
  IniType type;
  // As written in the file: "9600", "0", "1"; null when the program using
  // the key supplies it (the editor's window position).
  const char* defaultValue;
  SettingsMember member;  // monostate: held outside Settings (the window)
  StartLog startLog = StartLog::Never;
  const char* startLabel = nullptr;  // the value follows it directly
  int serviceOrder = 0;              // the service's reading order; 0: not read by it
  unsigned readBy = kNoProgram;
  unsigned writtenBy = kNoProgram;
  int editorSlots = 0;           // field keys: the editor reads and writes slots 1..this
  bool onlyForPoljubno = false;  // read only for a field whose kind is exactly "Poljubno"

  bool IsField() const { return std::holds_alternative<FieldArray Settings::*>(member); }
  // The key's name in the file for `slot` (1..10; ignored unless IsField()).
  std::string KeyName(int slot) const;
};

// Every row, in file order.
std::span<const SettingsKey> SettingsSchema();

// The rows the service reads, in the order it reads them.
std::vector<const SettingsKey*> ServiceReadingOrder();

// The row of `section` and `key` (letter case ignored; a field key by its
// full name, "polje03"); null when vaga.ini has no such key.
const SettingsKey* FindSettingsKey(std::string_view section, std::string_view key);

// Reads one key (one slot of a field key) into its member, with the row's
// type and default. Does nothing for a row without a member.
void ReadSettingsKey(const IniFile& ini, const SettingsKey& row, Settings& settings, int slot = 0);

// Writes one key (one slot of a field key) from its member, in the row's
// type. Does nothing for a row without a member.
void WriteSettingsKey(IniFile& ini, const SettingsKey& row, const Settings& settings, int slot = 0);

// How a boolean member is spelled as text: the service's start logs
// "True"/"False", the file holds "1"/"0".
enum class BoolSpelling { TrueFalse, OneZero };

// The member's value as text (one slot of a field key): text as it is, an
// integer in decimal, a boolean spelled as `bools` asks; empty for a row
// without a member.
std::string SettingsValueText(const SettingsKey& row, const Settings& settings, int slot,
                              BoolSpelling bools);

// Every member set to its row's default (the state after a missing file).
void ApplyDefaults(Settings& settings);

}  // namespace quorin
