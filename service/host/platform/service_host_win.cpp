// The service host on Windows: the service control manager starts the
// executable with --run; RunService hands the main thread to the control
// dispatcher, which calls ServiceMain on a thread of its own: the service
// thread, which runs the module's loop. Control requests arrive on the
// dispatcher thread and are posted to that loop, so they never overlap a
// handler or a serial tick.
//
//   start pending (no request accepted) -> DataModuleStart -> running
//   stop      -> stop pending -> DataModuleStop -> loop ends -> stopped
//   shutdown  -> stop pending -> DataModuleShutDown -> loop ends -> stopped
//   pause     -> paused (acquisition goes on); continue -> DataModuleContinue -> running
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would otherwise bring the old winsock.h
// that asio refuses.
#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon_mapper_unit1.h"
#include "quorin/wide_text.h"
#include "service_host.h"

namespace quorin {

namespace {

class WindowsServiceHost {
 public:
  explicit WindowsServiceHost(TDaemon1& daemon) : daemon_(daemon) {}

  // ServiceMain's body, on the service thread.
  void Run() {
    handle_ = ::RegisterServiceCtrlHandlerExW(name_.c_str(), &WindowsServiceHost::Control, this);
    if (handle_ == nullptr) {
      exitStatus_ = 1;
      return;
    }
    Report(SERVICE_START_PENDING, NO_ERROR, 3000);
    asio::io_context& loop = daemon_.Loop();
    auto keepRunning = asio::make_work_guard(loop);
    asio::post(loop, [this, &loop] {
      try {
        daemon_.DataModuleStart();
        Report(SERVICE_RUNNING, NO_ERROR, 0);
      } catch (const std::exception&) {
        // The start failed (no log, unreadable vaga.ini): the service ends
        // without reaching the running state.
        exitStatus_ = 1;
        loop.stop();
      }
    });
    loop.run();
    Report(SERVICE_STOPPED, exitStatus_ == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, 0);
  }

  int ExitStatus() const { return exitStatus_; }
  const std::wstring& Name() const { return name_; }

 private:
  // Runs on the dispatcher thread.
  static DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto& host = *static_cast<WindowsServiceHost*>(context);
    asio::io_context& loop = host.daemon_.Loop();
    switch (control) {
      case SERVICE_CONTROL_STOP:
        host.Report(SERVICE_STOP_PENDING, NO_ERROR, 30000);
        asio::post(loop, [&host, &loop] {
          host.RunHandler([&host] { host.daemon_.DataModuleStop(); });
          loop.stop();
        });
        return NO_ERROR;
      case SERVICE_CONTROL_SHUTDOWN:
        host.Report(SERVICE_STOP_PENDING, NO_ERROR, 30000);
        asio::post(loop, [&host, &loop] {
          host.RunHandler([&host] { host.daemon_.DataModuleShutDown(); });
          loop.stop();
        });
        return NO_ERROR;
      case SERVICE_CONTROL_PAUSE:
        host.Report(SERVICE_PAUSED, NO_ERROR, 0);
        return NO_ERROR;
      case SERVICE_CONTROL_CONTINUE:
        asio::post(loop, [&host] {
          host.RunHandler([&host] { host.daemon_.DataModuleContinue(); });
          host.Report(SERVICE_RUNNING, NO_ERROR, 0);
        });
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // An error of a handler (the log writer) ends the service with a failure.
  template <typename Handler>
  void RunHandler(Handler handler) {
    try {
      handler();
    } catch (const std::exception&) {
      exitStatus_ = 1;
    }
  }

  void Report(DWORD state, DWORD win32ExitCode, DWORD waitHint) {
    std::lock_guard lock(statusMutex_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_START_PENDING
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    status_.dwWin32ExitCode = win32ExitCode;
    status_.dwServiceSpecificExitCode = win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    status_.dwWaitHint = waitHint;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? ++checkPoint_ : 0;
    ::SetServiceStatus(handle_, &status_);
  }

  TDaemon1& daemon_;
  const std::wstring name_ = WidenUtf8(DaemonMapperUnit1::kDefinition.name);
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex statusMutex_;  // Report runs on the service and the dispatcher thread
  SERVICE_STATUS status_{};
  DWORD checkPoint_ = 0;
  int exitStatus_ = 0;  // written on the service thread, read after the dispatcher returns
};

// ServiceMain gets no context argument from the dispatcher, so the one host
// of this process is handed over here, set just before the dispatcher runs.
WindowsServiceHost* dispatchedHost = nullptr;

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  dispatchedHost->Run();
}

}  // namespace

int RunService(TDaemon1& daemon) {
  WindowsServiceHost host(daemon);
  dispatchedHost = &host;
  std::wstring name = host.Name();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::cerr << "quorinservice: --run zažene servis le upravitelj storitev "
                   "(net start quorinservice)\n";
    } else {
      std::cerr << "quorinservice: StartServiceCtrlDispatcher, napaka " << ::GetLastError() << '\n';
    }
    return 1;
  }
  return host.ExitStatus();
}

}  // namespace quorin
