#include <windows.h>

#include "service_status.h"

namespace quorin {

long CurrentProcessId() {
  return static_cast<long>(::GetCurrentProcessId());
}

bool ProcessRuns(long processId) {
  if (processId <= 0) {
    return false;
  }
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(processId));
  if (process == nullptr) {
    // Refused: it runs, under an account this one may not look into.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  const bool runs = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return runs;
}

}  // namespace quorin
