// Installing under systemd: the unit goes to /etc/systemd/system and is
// enabled (automatic start). QUORIN_SYSTEMD_UNIT_DIR names another unit
// folder; the unit is then only written or removed there and systemd is not
// asked to do anything, which lets the writer run without systemd.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "quorin/file_system.h"
#include "service_install.h"
#include "systemd_unit.h"

extern char** environ;

namespace quorin {

namespace {

struct UnitPlace {
  std::filesystem::path folder;
  bool managed;  // the folder systemd reads: systemctl is run
};

UnitPlace FindUnitPlace() {
  const char* folder = std::getenv("QUORIN_SYSTEMD_UNIT_DIR");
  if (folder != nullptr && *folder != '\0') {
    return {folder, false};
  }
  return {kSystemdUnitFolder, true};
}

bool SystemdRuns() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

// Runs systemctl with `args` (no shell); true when it exits with status 0.
bool RunSystemctl(const std::vector<std::string>& args, std::ostream& out) {
  std::vector<std::string> words{"systemctl"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, "systemctl", nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    out << "quorinservice: systemctl ni mogoče zagnati: " << std::strerror(error) << '\n';
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& word : words) {
      line += (line.empty() ? "" : " ") + word;
    }
    out << "quorinservice: ukaz \"" << line << "\" ni uspel\n";
    return false;
  }
  return true;
}

// Writes beside the target, flushed, and puts it in place, so a unit is
// never half written.
bool WriteUnit(FileSystem& files, const std::filesystem::path& file, const std::string& text,
               std::ostream& out) {
  const std::filesystem::path temporary = WithSuffix(file, ".new");
  try {
    {
      const auto stream = files.OpenWritable(temporary, WriteMode::Truncate);
      stream->Append(text);
      stream->Sync();
      stream->Close();
    }
    std::error_code ignored;
    std::filesystem::permissions(temporary, std::filesystem::perms(0644), ignored);
    files.Replace(temporary, file);
  } catch (const FileError& e) {
    out << "quorinservice: ne morem pisati " << PathText(file) << ": " << e.what() << '\n';
    try {
      files.Remove(temporary);
    } catch (const FileError&) {
      // Nothing more to do: the unit is as it was.
    }
    return false;
  }
  return true;
}

constexpr const char* kNoSystemd =
    "quorinservice: systemd ne teče (ni /run/systemd/system), zato storitve ni mogoče "
    "namestiti ali odstraniti; nič ni spremenjeno. V vsebniku zaženite \"quorinservice "
    "--run\" v ospredju.\n";

}  // namespace

int InstallService(TDaemon1& daemon, const std::filesystem::path& executable, std::ostream& out) {
  const UnitPlace place = FindUnitPlace();
  if (place.managed && !SystemdRuns()) {
    out << kNoSystemd;
    return 1;
  }
  std::string text;
  try {
    text = SystemdUnitText(executable);
  } catch (const UnitFileError& e) {
    out << "quorinservice: " << e.what() << '\n';
    return 1;
  }
  daemon.DataModuleBeforeInstall();
  const std::filesystem::path unit = place.folder / SystemdUnitFileName();
  if (!WriteUnit(daemon.Files(), unit, text, out)) {
    return 1;
  }
  if (place.managed) {
    if (!RunSystemctl({"daemon-reload"}, out) ||
        !RunSystemctl({"enable", SystemdUnitFileName()}, out)) {
      // Leave no half-registered service behind.
      try {
        RemoveDurably(daemon.Files(), unit);
      } catch (const FileError&) {
        // systemd is told again below; the unit file is the operator's now.
      }
      RunSystemctl({"daemon-reload"}, out);
      return 1;
    }
  }
  out << "quorinservice: nameščeno, " << unit.string() << '\n';
  daemon.DataModuleAfterInstall();
  return 0;
}

int UninstallService(TDaemon1& daemon, std::ostream& out) {
  const UnitPlace place = FindUnitPlace();
  if (place.managed && !SystemdRuns()) {
    out << kNoSystemd;
    return 1;
  }
  const std::filesystem::path unit = place.folder / SystemdUnitFileName();
  std::error_code ec;
  if (!std::filesystem::exists(unit, ec)) {
    out << "quorinservice: storitev ni nameščena (ni " << unit.string() << ")\n";
    return 1;
  }
  daemon.DataModuleBeforeUnInstall();
  // disable --now also stops a running service, which would otherwise keep
  // running without its unit.
  if (place.managed && !RunSystemctl({"disable", "--now", SystemdUnitFileName()}, out)) {
    return 1;
  }
  try {
    RemoveDurably(daemon.Files(), unit);
  } catch (const FileError& e) {
    out << "quorinservice: ne morem odstraniti " << PathText(unit) << ": " << e.what() << '\n';
    return 1;
  }
  if (place.managed) {
    RunSystemctl({"daemon-reload"}, out);
  }
  out << "quorinservice: odstranjeno, " << unit.string() << '\n';
  daemon.DataModuleAfterUnInstall();
  return 0;
}

}  // namespace quorin
