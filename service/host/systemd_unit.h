// The systemd unit of the service: its text, and where it is installed.
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorin/file_system.h"

namespace quorin {

class UnitFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The unit that runs `executable` (a full path) with " --run" as the system
// user kServiceUser, confined: the file system is read-only except the
// program's folder (vaga.ini, log/, vrsta/, the working folder) and
// `writableFolders` (the workbook's folder; each may be missing at the
// start), devices are serial ports only, the one capability is CAP_NET_RAW
// (the ICMP check), sockets are IPv4, IPv6, local (systemd, MySQL) and
// netlink (name resolution). Paths are written in double quotes when they
// hold a space, with % doubled (systemd's specifier mark). Throws
// UnitFileError for a path that is not absolute or holds a character
// systemd refuses in a path (quote, backslash, control).
std::string SystemdUnitText(const std::filesystem::path& executable,
                            const std::vector<std::filesystem::path>& writableFolders = {});

// The folders besides the program's own that the service writes to, as
// `vaga.ini` in `programFolder` names them: the workbook's folder (a
// relative workbook path is taken from the program's folder, the service's
// working folder). Empty when there is no vaga.ini or it names no workbook
// outside the program's folder. Reads the file; any thread.
std::vector<std::filesystem::path> WorkbookFolders(FileSystem& files,
                                                   const std::filesystem::path& programFolder);

// "quorinservice.service".
std::string SystemdUnitFileName();

// The folder systemd reads administrator units from.
inline constexpr const char* kSystemdUnitFolder = "/etc/systemd/system";

// The optional environment file named by the unit (QUORIN_SQL_PASS).
inline constexpr const char* kServiceEnvironmentFile = "/etc/quorin/quorinservice.env";

// The system user the unit runs the service as (a member of the group that
// owns the serial ports, "dialout" on Debian).
inline constexpr const char* kServiceUser = "quorin";
inline constexpr const char* kSerialGroup = "dialout";

}  // namespace quorin
