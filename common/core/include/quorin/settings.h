// Settings: a program's in-memory copy of the vaga.ini values it reads.
//
// Filled only by the load operations (the service's LoadServiceSettings, the
// editor's load); read afterwards. A new Settings holds the defaults of the
// vaga.ini schema (settings_schema.h, where every key and its member are
// listed). Owned by the program's module; after the
// load it is only read, so any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorin {

// Field slots are numbered 1..10; index 0 is unused.
inline constexpr int kFieldSlots = 10;
using FieldArray = std::array<std::string, kFieldSlots + 1>;

struct Settings {
  Settings();  // the schema's defaults

  // [Vaga]
  std::string scaleType;  // tip
  // [Nastavitve]
  bool logOn{};            // PisiLog: the log switch
  bool hideComSettings{};  // skrij_com_nastavitve (editor)
  bool autoConnectCom{};   // avtomatsko_povezi_com (editor)
  // [Povezava]
  std::string comName;   // comname
  std::string baudRate;  // baudrate
  std::string dataBits;  // databits
  std::string flowControl;
  std::string parity;
  std::string stopBits;
  std::string ip;
  std::int32_t port{};
  std::string reply;  // odgovor
  // [Cilj]
  std::string target;  // tip
  // [Shranjevanje]
  std::string workbookPath;  // datoteka
  // [SQL]
  std::string sqlHost;
  std::string sqlPort;
  std::string sqlDatabase;  // baza
  std::string sqlTable;     // tabela
  std::string sqlUser;      // user
  std::string sqlPass;      // pass: never logged
  std::int32_t sqlLimit{};  // limit
  // brisanje_vsakih: trim after every N-th record (0: in each record's transaction)
  std::int32_t sqlTrimEvery{};
  // [Podatek]
  FieldArray fieldKind;  // tip01..tip10
  FieldArray fieldName;  // polje01..polje10
  FieldArray fieldData;  // data01..data10 (only for kind "Poljubno")
};

// "tip01".."tip10" style key names for slot i (1..10).
std::string FieldKey(const char* prefix, int slot);

}  // namespace quorin
