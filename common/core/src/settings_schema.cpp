#include "quorin/settings_schema.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "quorin/ini_file.h"
#include "quorin/text_util.h"

namespace quorin {
namespace {

using S = Settings;
// Joins the two program flags, for rows that concern both the service and the editor.
constexpr unsigned kBoth = kService | kEditor;

// clang-format off
const SettingsKey kSchema[] = {
    // section        key                      type              default     member
    {"Vaga",          "tip",                   IniType::Text,    "",         &S::scaleType,
     StartLog::Always, "tipvage: ", 1, kBoth, kEditor},
    {"Povezava",      "ip",                    IniType::Text,    "",         &S::ip,
     StartLog::LogOn, "IP: ", 9, kBoth, kEditor},
    {"Povezava",      "port",                  IniType::Integer, "0",        &S::port,
     StartLog::LogOn, "Port: ", 10, kBoth, kEditor},
    {"Povezava",      "comname",               IniType::Text,    "",         &S::comName,
     StartLog::LogOn, "COM: ", 3, kBoth, kEditor},
    {"Povezava",      "baudrate",              IniType::Text,    "9600",     &S::baudRate,
     StartLog::LogOn, "baudrate: ", 4, kBoth, kEditor},
    {"Povezava",      "databits",              IniType::Text,    "8",        &S::dataBits,
     StartLog::LogOn, "databits: ", 5, kBoth, kEditor},
    {"Povezava",      "flowcontrol",           IniType::Text,    "None",     &S::flowControl,
     StartLog::LogOn, "flowcontrol: ", 6, kBoth, kEditor},
    {"Povezava",      "parity",                IniType::Text,    "None",     &S::parity,
     StartLog::LogOn, "parity: ", 7, kBoth, kEditor},
    {"Povezava",      "stopbits",              IniType::Text,    "1",        &S::stopBits,
     StartLog::LogOn, "stopbits: ", 8, kBoth, kEditor},
    {"Povezava",      "odgovor",               IniType::Text,    "",         &S::reply,
     StartLog::LogOn, "odgovor: ", 13, kBoth, kEditor},
    {"Shranjevanje",  "datoteka",              IniType::Text,    "",         &S::workbookPath,
     StartLog::LogOn, "datoteka: ", 12, kBoth, kEditor},
    {"Podatek",       "tip",                   IniType::Text,    "",         &S::fieldKind,
     StartLog::Never, nullptr, 21, kBoth, kEditor, 6},
    {"Podatek",       "polje",                 IniType::Text,    "",         &S::fieldName,
     StartLog::Never, nullptr, 22, kBoth, kEditor, 6},
    {"Podatek",       "data",                  IniType::Text,    "",         &S::fieldData,
     StartLog::Never, nullptr, 23, kBoth, kEditor, 6, true},
    {"Nastavitve",    "PisiLog",               IniType::Boolean, "0",        &S::logOn,
     StartLog::Always, "pisilog: ", 2, kBoth, kEditor},
    {"Nastavitve",    "skrij_com_nastavitve",  IniType::Boolean, "0",        &S::hideComSettings,
     StartLog::Never, nullptr, 0, kEditor, kEditor},
    {"Nastavitve",    "avtomatsko_povezi_com", IniType::Boolean, "0",        &S::autoConnectCom,
     StartLog::Never, nullptr, 0, kEditor, kEditor},
    {"Forma",         "left",                  IniType::Integer, nullptr,    {},
     StartLog::Never, nullptr, 0, kEditor, kEditor},
    {"Forma",         "top",                   IniType::Integer, nullptr,    {},
     StartLog::Never, nullptr, 0, kEditor, kEditor},
    {"Forma",         "height",                IniType::Integer, nullptr,    {},
     StartLog::Never, nullptr, 0, kEditor, kEditor},
    {"Forma",         "width",                 IniType::Integer, nullptr,    {},
     StartLog::Never, nullptr, 0, kEditor, kEditor},
    {"Forma",         "state",                 IniType::Integer, nullptr,    {},
     StartLog::Never, nullptr, 0, kEditor, kEditor},
    // Only the service reads these; the editor keeps them as they are.
    {"Cilj",          "tip",                   IniType::Text,    "datoteka", &S::target,
     StartLog::LogOn, "Cilj: ", 11, kService, kNoProgram},
    {"SQL",           "host",                  IniType::Text,    "",         &S::sqlHost,
     StartLog::SqlTarget, "SQL host: ", 14, kService, kNoProgram},
    {"SQL",           "port",                  IniType::Text,    "",         &S::sqlPort,
     StartLog::SqlTarget, "SQL port: ", 15, kService, kNoProgram},
    {"SQL",           "baza",                  IniType::Text,    "",         &S::sqlDatabase,
     StartLog::SqlTarget, "SQL baza: ", 16, kService, kNoProgram},
    {"SQL",           "tabela",                IniType::Text,    "",         &S::sqlTable,
     StartLog::SqlTarget, "SQL tabela: ", 17, kService, kNoProgram},
    {"SQL",           "user",                  IniType::Text,    "",         &S::sqlUser,
     StartLog::SqlTarget, "SQL user: ", 18, kService, kNoProgram},
    // The password is never logged.
    {"SQL",           "pass",                  IniType::Text,    "",         &S::sqlPass,
     StartLog::Never, nullptr, 19, kService, kNoProgram},
    {"SQL",           "limit",                 IniType::Integer, "0",        &S::sqlLimit,
     StartLog::Never, nullptr, 20, kService, kNoProgram},
    {"SQL",           "brisanje_vsakih",       IniType::Integer, "0",        &S::sqlTrimEvery,
     StartLog::Never, nullptr, 24, kService, kNoProgram},
};
// clang-format on

std::int32_t DefaultInteger(const SettingsKey& row) {
  // Stays 0 when the row has no default or its text is no number, since from_chars changes `value`
  // only on success.
  std::int32_t value = 0;
  if (row.defaultValue != nullptr) {
    const std::string_view text(row.defaultValue);
    std::from_chars(text.data(), text.data() + text.size(), value);
  }
  return value;
}

// Follows the rule of IniFile::ReadBool: the first character decides. An empty default is false,
// as its first character is the terminating zero.
bool DefaultBool(const SettingsKey& row) {
  return row.defaultValue != nullptr && row.defaultValue[0] == '1';
}

// A std::string must not be built from a null pointer, so a row without a default gives empty
// text.
std::string DefaultText(const SettingsKey& row) {
  return row.defaultValue != nullptr ? row.defaultValue : "";
}

}  // namespace

// A field row stands for several keys, one per slot: "polje" with slot 2 gives "polje02". Other
// rows ignore the slot.
std::string SettingsKey::KeyName(int slot) const {
  return IsField() ? FieldKey(key, slot) : std::string(key);
}

// Views the static table, so the span and pointers to its rows stay valid while the program runs.
std::span<const SettingsKey> SettingsSchema() {
  return kSchema;
}

// The table goes by section, while serviceOrder sets a sequence of its own: tip of Vaga is 1,
// PisiLog 2, comname 3. Zero leaves a row out, as with the Forma rows.
std::vector<const SettingsKey*> ServiceReadingOrder() {
  std::vector<const SettingsKey*> rows;
  for (const SettingsKey& row : kSchema) {
    if (row.serviceOrder > 0) {
      rows.push_back(&row);
    }
  }
  // The numbers above zero differ from row to row, which fixes the order fully. Two equal ones
  // would come out in no certain order, since std::sort is not stable.
  std::sort(rows.begin(), rows.end(), [](const SettingsKey* a, const SettingsKey* b) {
    return a->serviceOrder < b->serviceOrder;
  });
  return rows;
}

// Finds the row for a key as it is spelled in the file, or null when the table has none. For a
// field row the key must carry its number: "data03" in Podatek finds the row "data", but plain
// "data" finds nothing. The result does not tell which slot matched.
const SettingsKey* FindSettingsKey(std::string_view section, std::string_view key) {
  const std::string wantedSection = LowerAscii(section);
  const std::string wantedKey = LowerAscii(key);
  for (const SettingsKey& row : kSchema) {
    if (LowerAscii(row.section) != wantedSection) {
      continue;
    }
    if (!row.IsField()) {
      if (LowerAscii(row.key) == wantedKey) {
        return &row;
      }
      continue;
    }
    // Slots count from 1. A section may hold several field rows, so when no slot matches the
    // search goes on with the next row.
    for (int slot = 1; slot <= kFieldSlots; ++slot) {
      if (LowerAscii(row.KeyName(slot)) == wantedKey) {
        return &row;
      }
    }
  }
  return nullptr;
}

// A missing key takes the row's default, the same one ApplyDefaults sets. A key that is present
// but empty depends on the type: "baudrate=" gives empty text and not 9600, while numbers and
// switches fall back to their default. For a field row `slot` picks both the key name and the
// array element, so it must lie within the array.
void ReadSettingsKey(const IniFile& ini, const SettingsKey& row, Settings& settings, int slot) {
  const std::string name = row.KeyName(slot);
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        // Only the branch for the row's member type is compiled for it, as the assignments would
        // not fit the other types. A row whose member has none of these types leaves `settings`
        // unchanged.
        if constexpr (std::is_same_v<Member, std::string Settings::*>) {
          settings.*member = ini.ReadText(row.section, name, DefaultText(row));
        } else if constexpr (std::is_same_v<Member, bool Settings::*>) {
          settings.*member = ini.ReadBool(row.section, name, DefaultBool(row));
        } else if constexpr (std::is_same_v<Member, std::int32_t Settings::*>) {
          settings.*member = ini.ReadInteger(row.section, name, DefaultInteger(row));
        } else if constexpr (std::is_same_v<Member, FieldArray Settings::*>) {
          (settings.*member)[static_cast<std::size_t>(slot)] =
              ini.ReadText(row.section, name, DefaultText(row));
        }
      },
      row.member);
}

// The Write methods of IniFile save each time, so a call here rewrites the whole file, and an
// IniFileError from Save reaches the caller. A row whose member has none of the four types writes
// nothing.
void WriteSettingsKey(IniFile& ini, const SettingsKey& row, const Settings& settings, int slot) {
  const std::string name = row.KeyName(slot);
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::string Settings::*>) {
          ini.WriteText(row.section, name, settings.*member);
        } else if constexpr (std::is_same_v<Member, bool Settings::*>) {
          ini.WriteBool(row.section, name, settings.*member);
        } else if constexpr (std::is_same_v<Member, std::int32_t Settings::*>) {
          ini.WriteInteger(row.section, name, settings.*member);
        } else if constexpr (std::is_same_v<Member, FieldArray Settings::*>) {
          // The slot number is the array index itself, with no shift by one, just as in
          // ReadSettingsKey.
          ini.WriteText(row.section, name, (settings.*member)[static_cast<std::size_t>(slot)]);
        }
      },
      row.member);
}

// Takes the value from `settings`, not from the file, so defaults and conversions already show in
// it. The text comes back unmasked for every row, sqlPass included; a caller that logs must go by
// the row's StartLog value.
std::string SettingsValueText(const SettingsKey& row, const Settings& settings, int slot,
                              BoolSpelling bools) {
  return std::visit(
      [&](auto member) -> std::string {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::string Settings::*>) {
          return settings.*member;
        } else if constexpr (std::is_same_v<Member, bool Settings::*>) {
          // `bools` matters for switches only; the other types have a single text form.
          if (bools == BoolSpelling::TrueFalse) {
            return settings.*member ? "True" : "False";
          }
          // The same spelling that WriteBool puts into the file.
          return settings.*member ? "1" : "0";
        } else if constexpr (std::is_same_v<Member, std::int32_t Settings::*>) {
          return std::to_string(settings.*member);
        } else if constexpr (std::is_same_v<Member, FieldArray Settings::*>) {
          return (settings.*member)[static_cast<std::size_t>(slot)];
        } else {
          // Reached by rows without a Settings member, which have no value to show.
          return {};
        }
      },
      row.member);
}

// Overwrites the member of each row, so it must run before values are read, not after. Field
// arrays are filled in every element, whatever the slot numbers in use. A Settings member that has
// no row here is not touched.
void ApplyDefaults(Settings& settings) {
  for (const SettingsKey& row : kSchema) {
    std::visit(
        [&](auto member) {
          using Member = decltype(member);
          if constexpr (std::is_same_v<Member, std::string Settings::*>) {
            settings.*member = DefaultText(row);
          } else if constexpr (std::is_same_v<Member, bool Settings::*>) {
            settings.*member = DefaultBool(row);
          } else if constexpr (std::is_same_v<Member, std::int32_t Settings::*>) {
            settings.*member = DefaultInteger(row);
          } else if constexpr (std::is_same_v<Member, FieldArray Settings::*>) {
            (settings.*member).fill(DefaultText(row));
          }
        },
        row.member);
  }
}

}  // namespace quorin
