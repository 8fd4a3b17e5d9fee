// service_control: the end-to-end run's own client of the service control
// manager, for what wine's sc lacks (pause, continue) and for waiting until
// a state is reached.
//
//   service_control NAME start|stop|pause|continue   send it, wait for the state
//   service_control NAME state                       print the current state
//
// Prints the state reached (RUNNING, PAUSED, STOPPED, ...); exit status 0
// when the wanted state was reached within 30 s, 1 otherwise.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

int Fail(const char* what) {
  std::printf("%s failed, error %lu\n", what, ::GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: service_control NAME start|stop|pause|continue|state\n");
    return 2;
  }
  const std::string command = argv[2];
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return Fail("OpenSCManager");
  SC_HANDLE service =
      ::OpenServiceA(manager, argv[1],
                     SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  if (service == nullptr)
    return Fail("OpenService");

  DWORD wanted = 0;
  SERVICE_STATUS status{};
  if (command == "start") {
    wanted = SERVICE_RUNNING;
    // Already running is no failure: an automatic-start service comes up by
    // itself when wine's service control manager starts.
    if (!::StartServiceA(service, 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      return Fail("StartService");
  } else if (command == "stop" || command == "pause" || command == "continue") {
    const DWORD control = command == "stop"    ? SERVICE_CONTROL_STOP
                          : command == "pause" ? SERVICE_CONTROL_PAUSE
                                               : SERVICE_CONTROL_CONTINUE;
    wanted = command == "stop"    ? SERVICE_STOPPED
             : command == "pause" ? SERVICE_PAUSED
                                  : SERVICE_RUNNING;
    if (!::ControlService(service, control, &status))
      return Fail("ControlService");
  } else if (command != "state") {
    std::printf("unknown command %s\n", command.c_str());
    return 2;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (!::QueryServiceStatus(service, &status))
      return Fail("QueryServiceStatus");
    if (wanted == 0 || status.dwCurrentState == wanted ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%s\n", StateName(status.dwCurrentState));
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return wanted == 0 || status.dwCurrentState == wanted ? 0 : 1;
}
