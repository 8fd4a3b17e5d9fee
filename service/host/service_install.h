// Installing and removing the service with the platform's service manager
// (systemd on Linux, the service control manager on Windows). Each runs the
// module's before/after handlers around the registration; called from main
// in a program run of its own, never while the service runs.
#pragma once

#include <filesystem>
#include <ostream>

#include "daemon_unit1.h"
#include "quorin/executable_path.h"

namespace quorin {

// Register / remove the service that starts `executable`. Both report to
// `out` and return the process exit status: 0 done, 1 nothing done (the
// reason was written to `out`, nothing was changed).
int InstallService(TDaemon1& daemon, const std::filesystem::path& executable, std::ostream& out);
int UninstallService(TDaemon1& daemon, std::ostream& out);

}  // namespace quorin
