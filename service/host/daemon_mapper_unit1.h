// DaemonMapperUnit1: the service definition as the platform registers it
// (systemd unit on Linux, service control manager entry on Windows). Plain
// constant data and pure functions; any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorin {

enum class ServiceStartType { Automatic };

struct ServiceDefinition {
  std::string_view name;         // the service name the platform knows it by
  std::string_view displayName;  // shown in service lists
  std::string_view description;
  ServiceStartType startType;  // starts with the system
  bool allowStop;              // stop requests accepted
  bool allowPause;             // pause and continue accepted (they change nothing)
};

// The one service this executable holds.
class DaemonMapperUnit1 {
 public:
  static constexpr ServiceDefinition kDefinition{
      .name = "quorinservice",
      .displayName = "Quorin Service",
      .description = "Quorin Service opis",
      .startType = ServiceStartType::Automatic,
      .allowStop = true,
      .allowPause = true,
  };

  // The command line the platform starts the service with: `executable` (a
  // full path; in double quotes when it contains a space) followed by " --run".
  static std::filesystem::path::string_type RegisteredCommandLine(
      const std::filesystem::path& executable);
};

}  // namespace quorin
