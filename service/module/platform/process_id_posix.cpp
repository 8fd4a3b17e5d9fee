/*
 * Supplies the process id shown in the service status on POSIX systems.
 */
#include <unistd.h>

#include "service_status.h"

namespace quorin {

long CurrentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace quorin
