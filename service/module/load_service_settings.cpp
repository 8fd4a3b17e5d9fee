#include "load_service_settings.h"

#include <string>

#include "quorin/ini_file.h"
#include "quorin/settings_schema.h"
#include "quorin/switched_log.h"

namespace quorin {
namespace {

// A start log line: the row's label and its value, booleans as "True"/"False".
std::string StartLine(const SettingsKey& row, const Settings& settings) {
  return row.startLabel + SettingsValueText(row, settings, 0, BoolSpelling::TrueFalse);
}

}  // namespace

LinkChoice LoadServiceSettings(FileSystem& files, const std::filesystem::path& iniPath,
                               Settings& settings, LogSink& sink) {
  // The first line goes straight to the sink: a log that cannot be written
  // at all fails the start, where an operator sees it at once. Every later
  // line loses only itself.
  sink.WriteLog("Start");
  const SwitchedLog always(sink, true);
  always.WriteAlways("ini: " + PathText(iniPath));

  const IniFile ini = IniFile::Open(files, iniPath);
  // The switch read from the file governs every line after its own.
  SwitchedLog log(sink, false);
  for (const SettingsKey* row : ServiceReadingOrder()) {
    if (!row->IsField()) {
      ReadSettingsKey(ini, *row, settings);
    }
    for (int slot = 1; row->IsField() && slot <= kFieldSlots; ++slot) {
      // A field's fixed text is read only for the kind "Poljubno"; otherwise
      // it keeps what it held.
      if (!row->onlyForPoljubno || settings.fieldKind[slot] == "Poljubno") {
        ReadSettingsKey(ini, *row, settings, slot);
      }
    }
    if (row->member == SettingsMember(&Settings::logOn)) {
      log = SwitchedLog(sink, settings.logOn);
    }
    if (row->startLog == StartLog::Always) {
      log.WriteAlways(StartLine(*row, settings));
    } else if (row->startLog == StartLog::LogOn) {
      log.Write(StartLine(*row, settings));
    }
  }
  if (settings.target != "datoteka") {
    for (const SettingsKey* row : ServiceReadingOrder()) {
      if (row->startLog == StartLog::SqlTarget) {
        log.Write(StartLine(*row, settings));
      }
    }
  }
  log.Write("Berem ini - Konec ");

  if (!settings.ip.empty()) {
    log.Write("IP je poln, grem na ip povezavo ");
    return LinkChoice::Tcp;
  }
  log.Write("IP je prazen, grem na RS232 povezavo ");
  const struct {
    const std::string& value;
    const char* line;
  } checks[] = {
      {settings.comName, "COM ni nastavljen, abort"},
      {settings.baudRate, "baudrate ni nastavljen. Abort."},
      {settings.dataBits, "databits ni nastavljen. Abort."},
      {settings.flowControl, "flowcontrol ni nastavljen. Abort."},
      {settings.parity, "parity ni nastavljen. Abort."},
      {settings.stopBits, "stopbits ni nastavljen. Abort."},
  };
  for (const auto& check : checks) {
    if (check.value.empty()) {
      log.Write(check.line);
      return LinkChoice::Abandoned;
    }
  }
  return LinkChoice::Serial;
}

}  // namespace quorin
