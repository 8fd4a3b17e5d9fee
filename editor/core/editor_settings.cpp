/*
 * Moves the editor's values between the ini file and the form, with the settings schema deciding
 * which keys take part and in what order. A load fills Settings key by key and then copies them to
 * the form; window placement goes straight from the file to the form. A save runs the other way:
 * the form fills a fresh Settings, which becomes a list of text entries, and the file is written
 * only once the whole list exists. Failures to open, convert or write come back as a SaveResult.
 */
#include "core/editor_settings.h"

#include <charconv>
#include <limits>
#include <optional>
#include <thread>

#include "quorin/settings_schema.h"
#include "quorin/switched_log.h"
#include "quorin/text_util.h"

namespace quorin::editor {
namespace {

constexpr const char* kCustomKind = "Poljubno";

}  // namespace

// The sign is taken off by hand because from_chars accepts no leading plus. The magnitude is held
// in 64 bits so that "-2147483648" passes: 2147483648 is negated first and only then checked
// against the 32-bit range.
std::int32_t ParseInteger(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars takes a minus itself, so without the second sign check "+-5" would pass as -5.
  // Comparing `end` refuses trailing characters, as in "12 "; a number too long for 64 bits fails
  // through `ec`.
  const bool whole = !digits.empty() && digits.front() != '+' && digits.front() != '-' &&
                     ec == std::errc() && end == digits.data() + digits.size();
  const std::int64_t number = negative ? -magnitude : magnitude;
  if (!whole || number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    throw InvalidIntegerError("\"" + text + "\" ni veljavno celo število");
  }
  return static_cast<std::int32_t>(number);
}

bool IsThbScale(std::string_view scaleType) {
  return LowerAscii(scaleType) == "thb";
}

namespace {

// Returns a reference, so that loading can assign through it and saving can read through it. Any
// key other than the four named ones gives the state.
int& PlacementMember(WindowPlacement& placement, std::string_view key) {
  if (key == "left") {
    return placement.left;
  }
  if (key == "top") {
    return placement.top;
  }
  if (key == "height") {
    return placement.height;
  }
  if (key == "width") {
    return placement.width;
  }
  return placement.state;
}

}  // namespace

EditorLoad ReadEditorSettings(const IniFile& ini, const WindowPlacement& current,
                              Settings& settings, EditorForm& form) {
  for (const SettingsKey& row : SettingsSchema()) {
    if ((row.readBy & kEditor) == 0) {
      continue;
    }
    if (std::holds_alternative<std::monostate>(row.member)) {
      // The window's position and size: the window itself is the default.
      WindowPlacement now = current;
      int& value = PlacementMember(form.placement, row.key);
      value = ini.ReadInteger(row.section, row.key, PlacementMember(now, row.key));
    } else if (row.IsField()) {
      for (int slot = 1; slot <= kFieldSlots; ++slot) {
        // Tests the kind held in `settings` at this moment, so the schema has to list a field's
        // kind before its rows marked onlyForPoljubno; otherwise the kind from an earlier load
        // would decide.
        if (row.onlyForPoljubno && settings.fieldKind[slot] != kCustomKind) {
          continue;  // the row's fixed text and value box stay as they are
        }
        ReadSettingsKey(ini, row, settings, slot);
      }
    } else {
      ReadSettingsKey(ini, row, settings, 0);
    }
  }
  // Copied before the next line lowers the case: the form keeps the spelling as read, while
  // Settings holds the lower-case one.
  form.scaleType = settings.scaleType;
  settings.scaleType = LowerAscii(settings.scaleType);
  form.hideSerialSettings = settings.hideComSettings;
  form.autoConnectSerial = settings.autoConnectCom;
  form.comName = settings.comName;
  form.baudRate = settings.baudRate;
  form.dataBits = settings.dataBits;
  form.flowControl = settings.flowControl;
  form.parity = settings.parity;
  form.stopBits = settings.stopBits;
  form.ip = settings.ip;
  form.port = std::to_string(settings.port);
  form.outputFile = settings.workbookPath;
  form.logOn = settings.logOn;
  form.reply = settings.reply;

  EditorLoad load;
  for (int n = 1; n <= kFieldRows; ++n) {
    form.rows[n].kind = settings.fieldKind[n];
    form.rows[n].name = settings.fieldName[n];
    // For any other kind the form's value is left as the caller passed it, and customRows[n] stays
    // false.
    if (settings.fieldKind[n] == kCustomKind) {
      form.rows[n].value = settings.fieldData[n];
      load.customRows[n] = true;
    }
  }
  return load;
}

std::vector<IniEntry> EditorSaveEntries(const EditorForm& form) {
  Settings out;
  out.scaleType = form.scaleType;
  out.ip = form.ip;
  // Throws for a port that is no 32-bit integer, before any entry is built.
  out.port = ParseInteger(form.port);
  out.comName = form.comName;
  out.baudRate = form.baudRate;
  out.dataBits = form.dataBits;
  out.flowControl = form.flowControl;
  out.parity = form.parity;
  out.stopBits = form.stopBits;
  out.workbookPath = form.outputFile;
  out.reply = Trim(form.reply);
  out.logOn = form.logOn;
  out.hideComSettings = form.hideSerialSettings;
  out.autoConnectCom = form.autoConnectSerial;
  for (int n = 1; n <= kFieldRows; ++n) {
    out.fieldKind[n] = form.rows[n].kind;
    out.fieldName[n] = form.rows[n].name;
    // The kind box as it shows now decides, not the kind as loaded.
    out.fieldData[n] = form.rows[n].kind == kCustomKind ? form.rows[n].value : "";
  }
  WindowPlacement placement = form.placement;

  std::vector<IniEntry> entries;
  for (const SettingsKey& row : SettingsSchema()) {
    if ((row.writtenBy & kEditor) == 0) {
      continue;
    }
    if (std::holds_alternative<std::monostate>(row.member)) {
      entries.push_back(
          {row.section, row.key, std::to_string(PlacementMember(placement, row.key))});
    } else if (row.IsField()) {
      for (int slot = 1; slot <= row.editorSlots; ++slot) {
        entries.push_back({row.section, row.KeyName(slot),
                           SettingsValueText(row, out, slot, BoolSpelling::OneZero)});
      }
    } else {
      entries.push_back(
          {row.section, row.key, SettingsValueText(row, out, 0, BoolSpelling::OneZero)});
    }
  }
  return entries;
}

std::string SaveResult::OperatorText() const {
  if (failure == SaveFailure::Open) {
    return "Ne morem shranit nastavitev.\n\r" + message;
  }
  return message;
}

SaveResult SaveEditorSettings(FileSystem& files, const std::filesystem::path& iniPath,
                              const EditorForm& form, const SwitchedLog& log,
                              std::chrono::milliseconds retryWait,
                              const std::function<IniFile(const std::filesystem::path&)>& open) {
  log.Write("Shranjujem ini - Zacetek ");
  std::optional<IniFile> ini;
  // Ends when `ini` holds a file. An open that throws leaves it empty, so the first two failures
  // wait and try again, and the third returns: two waits in all, 200 ms at the default, spent on
  // the calling thread.
  for (int attempt = 1; !ini; ++attempt) {
    try {
      ini.emplace(open ? open(iniPath) : IniFile::Open(files, iniPath));
    } catch (const std::exception& error) {
      if (attempt < 3) {
        std::this_thread::sleep_for(retryWait);
        continue;
      }
      log.Write("Napaka pri shranjevanju nastavitev");
      log.Write(error.what());
      return {SaveFailure::Open, error.what()};
    }
  }
  std::vector<IniEntry> entries;
  try {
    // Converted after the opening, so a file that cannot be opened is reported ahead of a bad
    // port.
    entries = EditorSaveEntries(form);
  } catch (const InvalidIntegerError& error) {
    return {SaveFailure::Invalid, error.what()};
  }
  try {
    ini->WriteTexts(entries);
  } catch (const std::exception& error) {
    return {SaveFailure::Write, error.what()};
  }
  log.Write("Shranjujem ini - Konec ");
  return {};
}

}  // namespace quorin::editor
