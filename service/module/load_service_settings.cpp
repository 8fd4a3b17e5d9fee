#include "load_service_settings.h"

#include <string>

#include "quorin/ini_file.h"

namespace quorin {

LinkChoice LoadServiceSettings(const std::filesystem::path& iniPath, Settings& settings,
                               LogSink& log) {
  log.WriteLog("Start");
  log.WriteLog("ini: " + iniPath.string());

  const IniFile ini = IniFile::Open(iniPath);
  settings.scaleType = ini.ReadText("Vaga", "tip", "");
  log.WriteLog("tipvage: " + settings.scaleType);
  settings.logOn = ini.ReadBool("Nastavitve", "PisiLog", false);
  log.WriteLog(std::string("pisilog: ") + (settings.logOn ? "True" : "False"));

  const bool logOn = settings.logOn;
  const auto logIf = [&](const std::string& line) {
    if (logOn) {
      log.WriteLog(line);
    }
  };

  settings.comName = ini.ReadText("Povezava", "comname", "");
  logIf("COM: " + settings.comName);
  settings.baudRate = ini.ReadText("Povezava", "baudrate", "9600");
  logIf("baudrate: " + settings.baudRate);
  settings.dataBits = ini.ReadText("Povezava", "databits", "8");
  logIf("databits: " + settings.dataBits);
  settings.flowControl = ini.ReadText("Povezava", "flowcontrol", "None");
  logIf("flowcontrol: " + settings.flowControl);
  settings.parity = ini.ReadText("Povezava", "parity", "None");
  logIf("parity: " + settings.parity);
  settings.stopBits = ini.ReadText("Povezava", "stopbits", "1");
  logIf("stopbits: " + settings.stopBits);
  settings.ip = ini.ReadText("Povezava", "ip", "");
  logIf("IP: " + settings.ip);
  settings.port = ini.ReadInteger("Povezava", "port", 0);
  logIf("Port: " + std::to_string(settings.port));
  settings.target = ini.ReadText("Cilj", "tip", "datoteka");
  logIf("Cilj: " + settings.target);
  settings.workbookPath = ini.ReadText("Shranjevanje", "datoteka", "");
  logIf("datoteka: " + settings.workbookPath);
  settings.reply = ini.ReadText("Povezava", "odgovor", "");
  logIf("odgovor: " + settings.reply);
  settings.sqlHost = ini.ReadText("SQL", "host", "");
  settings.sqlPort = ini.ReadText("SQL", "port", "");
  settings.sqlDatabase = ini.ReadText("SQL", "baza", "");
  settings.sqlTable = ini.ReadText("SQL", "tabela", "");
  settings.sqlUser = ini.ReadText("SQL", "user", "");
  settings.sqlPass = ini.ReadText("SQL", "pass", "");
  settings.sqlLimit = ini.ReadInteger("SQL", "limit", 0);

  if (settings.target != "datoteka") {
    logIf("SQL host: " + settings.sqlHost);
    logIf("SQL port: " + settings.sqlPort);
    logIf("SQL baza: " + settings.sqlDatabase);
    logIf("SQL tabela: " + settings.sqlTable);
    logIf("SQL user: " + settings.sqlUser);
  }

  for (int i = 1; i <= kFieldSlots; ++i) {
    settings.fieldKind[i] = ini.ReadText("Podatek", FieldKey("tip", i), "");
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    settings.fieldName[i] = ini.ReadText("Podatek", FieldKey("polje", i), "");
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (settings.fieldKind[i] == "Poljubno") {
      settings.fieldData[i] = ini.ReadText("Podatek", FieldKey("data", i), "");
    }
  }
  logIf("Berem ini - Konec ");

  if (!settings.ip.empty()) {
    logIf("IP je poln, grem na ip povezavo ");
    return LinkChoice::Tcp;
  }
  logIf("IP je prazen, grem na RS232 povezavo ");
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
      logIf(check.line);
      return LinkChoice::Abandoned;
    }
  }
  return LinkChoice::Serial;
}

}  // namespace quorin
