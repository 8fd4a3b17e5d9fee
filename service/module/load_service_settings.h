// LoadServiceSettings: the service's one reading of vaga.ini at its start.
//
// Fills the service's Settings from the keys the vaga.ini schema gives the
// service, in its reading order, and writes the start lines by the schema's
// labels (the first four always, the rest only with the log switch on; the
// password never); then chooses the link and checks the serial settings.
// Runs on the service thread before any link activity exists.
#pragma once

#include <filesystem>

#include "quorin/daily_log.h"
#include "quorin/settings.h"

namespace quorin {

enum class LinkChoice {
  Tcp,        // ip set: the TCP link is started
  Serial,     // ip empty and every serial setting present
  Abandoned,  // ip empty and a serial setting empty: no link is started
};

// `iniPath` is the full path of vaga.ini (the executable's folder + "vaga.ini").
// Throws LogError when the first line ("Start") cannot be written, and
// IniFileError when the file exists but cannot be read (after the lines
// "Start" and "ini: "). A later line that cannot be written loses only
// itself (SwitchedLog).
LinkChoice LoadServiceSettings(FileSystem& files, const std::filesystem::path& iniPath,
                               Settings& settings, LogSink& log);

}  // namespace quorin
