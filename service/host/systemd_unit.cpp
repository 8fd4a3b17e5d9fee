#include "systemd_unit.h"

#include <algorithm>
#include <string_view>

#include "daemon_mapper_unit1.h"
#include "quorin/ini_file.h"

namespace quorin {

namespace {

// systemd expands % specifiers on its command lines and path settings, so %
// is doubled; it refuses a path holding a quote, a backslash or a control
// character, so such a path cannot be installed at all.
std::string EscapeForUnit(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      throw UnitFileError("Pot vsebuje znak, ki ga systemd ne sprejme: " + path);
    }
    if (c == '%') {
      out += '%';
    }
    out += c;
  }
  return out;
}

// One word of a space-separated path list: in double quotes when it holds a
// space; `prefix` ("-": a missing folder is no error) goes inside them.
std::string PathWord(const std::filesystem::path& path, std::string_view prefix) {
  const std::string word = std::string(prefix) + EscapeForUnit(path.string());
  return path.string().find(' ') == std::string::npos ? word : '"' + word + '"';
}

// lexically_normal without a trailing separator.
std::filesystem::path Normal(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Both normal, without a trailing separator: compared name by name.
  return std::mismatch(path.begin(), path.end(), folder.begin(), folder.end()).second ==
         folder.end();
}

// ProtectHome=yes hides the users' folders even from ReadWritePaths; a
// workbook kept there needs them read-only instead.
bool UnderUserFolders(const std::filesystem::path& path) {
  return IsWithin(path, "/home") || IsWithin(path, "/root") || IsWithin(path, "/run/user");
}

}  // namespace

std::string SystemdUnitFileName() {
  return std::string(DaemonMapperUnit1::kDefinition.name) + ".service";
}

std::vector<std::filesystem::path> WorkbookFolders(FileSystem& files,
                                                   const std::filesystem::path& programFolder) {
  const IniFile ini = IniFile::Open(files, programFolder / "vaga.ini");
  const std::string workbook = ini.ReadText("Shranjevanje", "datoteka", "");
  if (workbook.empty()) {
    return {};
  }
  const std::filesystem::path folder =
      Normal(programFolder / std::filesystem::path(workbook)).parent_path();
  if (folder.empty() || IsWithin(folder, Normal(programFolder))) {
    return {};
  }
  return {folder};
}

namespace {

constexpr std::string_view kUnitTemplate = R"(# @NAME@: @DESCRIPTION@
# Written by "quorinservice --install", removed by "quorinservice --uninstall".
[Unit]
Description=@DISPLAY@
Wants=network-online.target
After=network-online.target

[Service]
# READY=1 is sent once the start handler has returned.
Type=notify
NotifyAccess=main
ExecStart=@EXECSTART@
Restart=on-failure
RestartSec=5
# May set QUORIN_SQL_PASS (the MySQL password); readable by root only.
EnvironmentFile=-@ENVFILE@
# A stop waits for a record that is being stored.
TimeoutStopSec=90

# Confinement. The service runs as its own system user, in the serial
# ports' group; a relative workbook path is taken from the program's folder.
User=@USER@
SupplementaryGroups=@SERIALGROUP@
WorkingDirectory=@FOLDER@
UMask=0027
NoNewPrivileges=yes
# The reachability check of a TCP scale sends ICMP echo requests.
CapabilityBoundingSet=CAP_NET_RAW
AmbientCapabilities=CAP_NET_RAW
# Everything is read-only but the program's folder (vaga.ini, log/, vrsta/)
# and the workbook's folder, both as vaga.ini named them at --install (run
# --install again after changing the workbook's path).
ProtectSystem=strict
ReadWritePaths=@READWRITE@
ProtectHome=@PROTECTHOME@
PrivateTmp=yes
PrivateMounts=yes
PrivateIPC=yes
RemoveIPC=yes
KeyringMode=private
# Devices: serial ports (and pseudo-terminals, for serial links bridged
# over the network) only.
DevicePolicy=closed
DeviceAllow=char-ttyS rw
DeviceAllow=char-ttyUSB rw
DeviceAllow=char-ttyACM rw
DeviceAllow=char-pts rw
# Sockets: the TCP scale, the ICMP check and MySQL (IPv4, IPv6, local),
# systemd's notification (local), name resolution (netlink).
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
# chown stays: a rewritten workbook or vaga.ini keeps its group.
SystemCallFilter=@chown
SystemCallErrorNumber=EPERM
SystemCallArchitectures=native
MemoryDenyWriteExecute=yes
LockPersonality=yes
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid

[Install]
# Starts with the system once enabled.
WantedBy=multi-user.target
)";

// The unit's ReadWritePaths: the program's folder and each other folder
// once (those that may be missing marked so); whether any lies under the
// users' home folders (then they are read-only, not hidden).
struct WritablePaths {
  std::string readWrite;
  bool userFolders = false;
};

WritablePaths ReadWritePaths(const std::filesystem::path& programFolder,
                             const std::vector<std::filesystem::path>& writableFolders) {
  WritablePaths paths{PathWord(programFolder, ""), UnderUserFolders(programFolder)};
  std::vector<std::filesystem::path> written;
  for (const auto& folder : writableFolders) {
    if (!folder.is_absolute()) {
      throw UnitFileError("Pot mape ni absolutna: " + folder.string());
    }
    const std::filesystem::path normal = Normal(folder);
    if (IsWithin(normal, programFolder) ||
        std::find(written.begin(), written.end(), normal) != written.end()) {
      continue;
    }
    written.push_back(normal);
    paths.readWrite += ' ' + PathWord(normal, "-");
    paths.userFolders = paths.userFolders || UnderUserFolders(normal);
  }
  return paths;
}

}  // namespace

std::string SystemdUnitText(const std::filesystem::path& executable,
                            const std::vector<std::filesystem::path>& writableFolders) {
  if (!executable.is_absolute()) {
    throw UnitFileError("Pot programa ni absolutna: " + executable.string());
  }
  const auto& definition = DaemonMapperUnit1::kDefinition;
  // The command line comes in the platform's own characters (wide on Windows).
  const std::string execStart =
      std::filesystem::path(DaemonMapperUnit1::RegisteredCommandLine(
                                std::filesystem::path(EscapeForUnit(executable.string()))))
          .string();
  const std::filesystem::path programFolder = Normal(executable.parent_path());
  const WritablePaths paths = ReadWritePaths(programFolder, writableFolders);

  std::string text(kUnitTemplate);
  const auto replace = [&text](std::string_view mark, std::string_view value) {
    text.replace(text.find(mark), mark.size(), value);
  };
  replace("@NAME@", definition.name);
  replace("@DESCRIPTION@", definition.description);
  replace("@DISPLAY@", definition.displayName);
  replace("@EXECSTART@", execStart);
  replace("@ENVFILE@", kServiceEnvironmentFile);
  replace("@USER@", kServiceUser);
  replace("@SERIALGROUP@", kSerialGroup);
  replace("@FOLDER@", EscapeForUnit(programFolder.string()));
  replace("@READWRITE@", paths.readWrite);
  replace("@PROTECTHOME@", paths.userFolders ? "read-only" : "yes");
  return text;
}

}  // namespace quorin
