#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "service_status.h"

namespace quorin {

long CurrentProcessId() {
  return static_cast<long>(::getpid());
}

bool ProcessRuns(long processId) {
  if (processId <= 0) {
    return false;  // 0 and below name process groups, not one process
  }
  // Signal 0 only asks; EPERM: it runs, under another user.
  return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

}  // namespace quorin
