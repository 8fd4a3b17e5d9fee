#include "systemd_unit.h"

#include <string_view>

#include "daemon_mapper_unit1.h"

namespace quorin {

namespace {

// systemd expands % specifiers on its command lines, so % is doubled; it
// refuses a program path holding a quote, a backslash or a control
// character, so such a path cannot be installed at all.
std::string EscapeForExecStart(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      throw UnitFileError("Pot programa vsebuje znak, ki ga systemd ne sprejme: " + path);
    }
    if (c == '%') {
      out += '%';
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string SystemdUnitFileName() {
  return std::string(DaemonMapperUnit1::kDefinition.name) + ".service";
}

std::string SystemdUnitText(const std::filesystem::path& executable) {
  if (!executable.is_absolute()) {
    throw UnitFileError("Pot programa ni absolutna: " + executable.string());
  }
  const auto& definition = DaemonMapperUnit1::kDefinition;
  // The command line comes in the platform's own characters (wide on Windows).
  const std::string execStart =
      std::filesystem::path(DaemonMapperUnit1::RegisteredCommandLine(
                                std::filesystem::path(EscapeForExecStart(executable.string()))))
          .string();

  std::string text = R"(# @NAME@: @DESCRIPTION@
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
# The reachability check of a TCP scale sends ICMP echo requests.
AmbientCapabilities=CAP_NET_RAW
# May set QUORIN_SQL_PASS (the MySQL password); readable by root only.
EnvironmentFile=-@ENVFILE@
# A stop waits for a record that is being stored.
TimeoutStopSec=90

[Install]
# Starts with the system once enabled.
WantedBy=multi-user.target
)";
  const auto replace = [&text](std::string_view mark, std::string_view value) {
    text.replace(text.find(mark), mark.size(), value);
  };
  replace("@NAME@", definition.name);
  replace("@DESCRIPTION@", definition.description);
  replace("@DISPLAY@", definition.displayName);
  replace("@EXECSTART@", execStart);
  replace("@ENVFILE@", kServiceEnvironmentFile);
  return text;
}

}  // namespace quorin
