// The service host: runs TDaemon1 as the platform's service (in the
// foreground under systemd on Linux, under the service control manager on
// Windows). It posts the start handler to the module's loop, turns stop
// requests into DataModuleStop and returns when the loop has ended.
#pragma once

#include "daemon_unit1.h"

namespace quorin {

// Returns the process exit status.
int RunService(TDaemon1& daemon);

}  // namespace quorin
