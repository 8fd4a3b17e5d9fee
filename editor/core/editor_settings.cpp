#include "core/editor_settings.h"

#include <charconv>
#include <limits>
#include <optional>
#include <thread>

#include "quorin/daily_log.h"
#include "quorin/text_util.h"

namespace quorin::editor {
namespace {

// The sections and keys the editor reads and writes, in one place.
constexpr const char* kVaga = "Vaga";
constexpr const char* kPovezava = "Povezava";
constexpr const char* kShranjevanje = "Shranjevanje";
constexpr const char* kPodatek = "Podatek";
constexpr const char* kNastavitve = "Nastavitve";
constexpr const char* kForma = "Forma";

constexpr const char* kCustomKind = "Poljubno";

void Log(LogSink& log, bool on, std::string_view text) {
  if (!on) {
    return;
  }
  try {
    log.WriteLog(text);
  } catch (const std::exception&) {
    // A failed log line never stops a load or a save.
  }
}

}  // namespace

std::int32_t ParseInteger(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const bool whole = !digits.empty() && digits.front() != '+' && digits.front() != '-' &&
                     ec == std::errc() && end == digits.data() + digits.size();
  const std::int64_t number = negative ? -magnitude : magnitude;
  if (!whole || number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    throw InvalidIntegerError("\"" + text + "\" is an invalid integer");
  }
  return static_cast<std::int32_t>(number);
}

bool IsThbScale(std::string_view scaleType) {
  return LowerAscii(scaleType) == "thb";
}

EditorLoad ReadEditorSettings(const IniFile& ini, const WindowPlacement& current,
                              Settings& settings, EditorForm& form) {
  EditorLoad load;
  form.scaleType = ini.ReadText(kVaga, "tip", "");
  settings.scaleType = LowerAscii(form.scaleType);

  form.placement.left = ini.ReadInteger(kForma, "left", current.left);
  form.placement.top = ini.ReadInteger(kForma, "top", current.top);
  form.placement.height = ini.ReadInteger(kForma, "height", current.height);
  form.placement.width = ini.ReadInteger(kForma, "width", current.width);
  form.placement.state = ini.ReadInteger(kForma, "state", current.state);

  settings.hideComSettings = ini.ReadBool(kNastavitve, "skrij_com_nastavitve", false);
  form.hideSerialSettings = settings.hideComSettings;
  settings.autoConnectCom = ini.ReadBool(kNastavitve, "avtomatsko_povezi_com", false);
  form.autoConnectSerial = settings.autoConnectCom;

  settings.comName = ini.ReadText(kPovezava, "comname", "");
  settings.baudRate = ini.ReadText(kPovezava, "baudrate", "9600");
  settings.dataBits = ini.ReadText(kPovezava, "databits", "8");
  settings.flowControl = ini.ReadText(kPovezava, "flowcontrol", "None");
  settings.parity = ini.ReadText(kPovezava, "parity", "None");
  settings.stopBits = ini.ReadText(kPovezava, "stopbits", "1");

  form.ip = ini.ReadText(kPovezava, "ip", "");
  form.port = std::to_string(ini.ReadInteger(kPovezava, "port", 0));

  form.comName = settings.comName;
  form.baudRate = settings.baudRate;
  form.dataBits = settings.dataBits;
  form.flowControl = settings.flowControl;
  form.parity = settings.parity;
  form.stopBits = settings.stopBits;

  settings.ip = ini.ReadText(kPovezava, "ip", "");
  settings.port = ini.ReadInteger(kPovezava, "port", 0);

  settings.workbookPath = ini.ReadText(kShranjevanje, "datoteka", "");
  form.outputFile = settings.workbookPath;

  settings.logOn = ini.ReadBool(kNastavitve, "PisiLog", false);
  form.logOn = settings.logOn;

  settings.reply = ini.ReadText(kPovezava, "odgovor", "");
  form.reply = settings.reply;

  for (int i = 1; i <= kFieldSlots; ++i) {
    settings.fieldKind[i] = ini.ReadText(kPodatek, FieldKey("tip", i), "");
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    settings.fieldName[i] = ini.ReadText(kPodatek, FieldKey("polje", i), "");
  }
  for (int n = 1; n <= kFieldRows; ++n) {
    form.rows[n].kind = settings.fieldKind[n];
    form.rows[n].name = settings.fieldName[n];
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    if (settings.fieldKind[i] != kCustomKind) {
      continue;
    }
    settings.fieldData[i] = ini.ReadText(kPodatek, FieldKey("data", i), "");
    if (i <= kFieldRows) {
      form.rows[i].value = settings.fieldData[i];
      load.customRows[i] = true;
    }
  }
  return load;
}

std::vector<IniEntry> EditorSaveEntries(const EditorForm& form) {
  const std::int32_t port = ParseInteger(form.port);
  std::vector<IniEntry> entries = {
      {kVaga, "tip", form.scaleType},
      {kPovezava, "ip", form.ip},
      {kPovezava, "port", std::to_string(port)},
      {kPovezava, "comname", form.comName},
      {kPovezava, "baudrate", form.baudRate},
      {kPovezava, "databits", form.dataBits},
      {kPovezava, "flowcontrol", form.flowControl},
      {kPovezava, "parity", form.parity},
      {kPovezava, "stopbits", form.stopBits},
      {kShranjevanje, "datoteka", form.outputFile},
      {kPovezava, "odgovor", Trim(form.reply)},
  };
  for (int n = 1; n <= kFieldRows; ++n) {
    entries.push_back({kPodatek, FieldKey("tip", n), form.rows[n].kind});
  }
  for (int n = 1; n <= kFieldRows; ++n) {
    entries.push_back({kPodatek, FieldKey("polje", n), form.rows[n].name});
  }
  entries.push_back({kNastavitve, "PisiLog", form.logOn ? "1" : "0"});
  for (int n = 1; n <= kFieldRows; ++n) {
    entries.push_back({kPodatek, FieldKey("data", n),
                       form.rows[n].kind == kCustomKind ? form.rows[n].value : ""});
  }
  const WindowPlacement& p = form.placement;
  entries.push_back({kForma, "left", std::to_string(p.left)});
  entries.push_back({kForma, "top", std::to_string(p.top)});
  entries.push_back({kForma, "height", std::to_string(p.height)});
  entries.push_back({kForma, "width", std::to_string(p.width)});
  entries.push_back({kForma, "state", std::to_string(p.state)});
  entries.push_back({kNastavitve, "skrij_com_nastavitve", form.hideSerialSettings ? "1" : "0"});
  entries.push_back({kNastavitve, "avtomatsko_povezi_com", form.autoConnectSerial ? "1" : "0"});
  return entries;
}

std::string SaveResult::OperatorText() const {
  if (failure == SaveFailure::Open) {
    return "Ne morem shranit nastavitev.\n\r" + message;
  }
  return message;
}

SaveResult SaveEditorSettings(const std::filesystem::path& iniPath, const EditorForm& form,
                              LogSink& log, bool logOn, std::chrono::milliseconds retryWait,
                              const std::function<IniFile(const std::filesystem::path&)>& open) {
  Log(log, logOn, "Shranjujem ini - Zacetek ");
  std::vector<IniEntry> entries;
  try {
    entries = EditorSaveEntries(form);
  } catch (const InvalidIntegerError& error) {
    return {SaveFailure::Invalid, error.what()};
  }
  std::optional<IniFile> ini;
  for (int attempt = 1; !ini; ++attempt) {
    try {
      ini.emplace(open(iniPath));
    } catch (const std::exception& error) {
      if (attempt < 3) {
        std::this_thread::sleep_for(retryWait);
        continue;
      }
      Log(log, logOn, "Napaka pri shranjevanju nastavitev");
      Log(log, logOn, error.what());
      return {SaveFailure::Open, error.what()};
    }
  }
  try {
    ini->WriteTexts(entries);
  } catch (const std::exception& error) {
    return {SaveFailure::Write, error.what()};
  }
  Log(log, logOn, "Shranjujem ini - Konec ");
  return {};
}

}  // namespace quorin::editor
