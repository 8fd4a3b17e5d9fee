// The systemd unit of the service: its text, and where it is installed.
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorin {

class UnitFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The unit that runs `executable` (a full path) with " --run": the path in
// double quotes when it holds a space, % doubled (systemd's specifier
// mark). Throws UnitFileError for a path that is not absolute or holds a
// character systemd refuses in a program path (quote, backslash, control).
std::string SystemdUnitText(const std::filesystem::path& executable);

// "quorinservice.service".
std::string SystemdUnitFileName();

// The folder systemd reads administrator units from.
inline constexpr const char* kSystemdUnitFolder = "/etc/systemd/system";

// The optional environment file named by the unit (QUORIN_SQL_PASS).
inline constexpr const char* kServiceEnvironmentFile = "/etc/quorin/quorinservice.env";

}  // namespace quorin
