// The editor's load and save of vaga.ini (the file in the current working
// directory), as plain functions over an EditorForm; the window applies the
// result to its controls in the load's order and logs around them.
//
//  - ReadEditorSettings: the values a load puts into the editor's Settings
//    and the form. Keys absent from the file take their defaults; the window
//    position and size default to the window's current ones. A row's value
//    text and its data member change only when the row's kind is
//    "Poljubno" (then `customRows[n]` is true); fields 7..10 are read into
//    Settings only.
//  - EditorSaveEntries: the keys a save writes, in the save's order, each
//    converted and checked; throws InvalidIntegerError (naming the text)
//    for a port box that holds no 32-bit integer, before anything is
//    written. Cilj, SQL and fields 7..10 are never among them.
//  - SaveEditorSettings: opens the file (three attempts, `retryWait`
//    apart), converts, and writes every key in one rewrite of the file, so
//    a failed save leaves the file as it was. Log lines go to `log`, with
//    the switch as last loaded.
//
// The keys, their sections, types, defaults and members are those of the
// vaga.ini schema (settings_schema.h): the rows the editor reads or writes.
//
// Pure apart from the file and the log; window thread only (the file is
// not locked against another editor).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/editor_form.h"
#include "quorin/ini_file.h"
#include "quorin/settings.h"

#include "quorin/switched_log.h"

namespace quorin::editor {

inline constexpr const char* kIniFileName = "vaga.ini";

class InvalidIntegerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a decimal 32-bit integer with an optional sign; throws
// InvalidIntegerError ("\"<text>\" ni veljavno celo število") otherwise.
std::int32_t ParseInteger(const std::string& text);

// Whether the scale type (any letter case) is THB, whose layout hides "Mreža".
bool IsThbScale(std::string_view scaleType);

struct EditorLoad {
  std::array<bool, kFieldRows + 1> customRows{};  // row n's kind is "Poljubno"
};

EditorLoad ReadEditorSettings(const IniFile& ini, const WindowPlacement& current,
                              Settings& settings, EditorForm& form);

std::vector<IniEntry> EditorSaveEntries(const EditorForm& form);

enum class SaveFailure {
  None,
  Open,     // the file could not be opened three times: nothing written
  Invalid,  // a box holds a value that cannot be stored: nothing written
  Write,    // the rewrite failed: the file keeps its old content
};

struct SaveResult {
  SaveFailure failure = SaveFailure::None;
  std::string message;  // the error's own text
  bool Saved() const { return failure == SaveFailure::None; }
  // The text the operator is shown ("Ne morem shranit nastavitev.\n\r" and
  // the error for a file that cannot be opened, the error's text otherwise).
  std::string OperatorText() const;
};

// `open` opens the file (IniFile::Open on `files` when empty; tests make it
// fail).
SaveResult SaveEditorSettings(
    FileSystem& files, const std::filesystem::path& iniPath, const EditorForm& form,
    const SwitchedLog& log, std::chrono::milliseconds retryWait = std::chrono::milliseconds(100),
    const std::function<IniFile(const std::filesystem::path&)>& open = {});

}  // namespace quorin::editor
