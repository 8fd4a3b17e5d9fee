// Installing with the Windows service control manager: an own-process
// service, automatic start, errors ignored, running as LocalSystem, started
// with the registered command line.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would otherwise bring the old winsock.h
// that asio refuses.
#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <string>
#include <string_view>
#include <vector>

#include "daemon_mapper_unit1.h"
#include "quorin/system_error_text.h"
#include "quorin/wide_text.h"
#include "service_install.h"

namespace quorin {

namespace {

// The system's text for the last error, with its number.
std::string LastErrorText() {
  const DWORD error = ::GetLastError();
  return SystemErrorText(error) + " (" + std::to_string(error) + ")";
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) {
      ::CloseServiceHandle(handle_);
    }
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

}  // namespace

int InstallService(TDaemon1& daemon, const std::filesystem::path& executable, std::ostream& out) {
  const auto& definition = DaemonMapperUnit1::kDefinition;
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.get() == nullptr) {
    out << "quorinservice: OpenSCManager: " << LastErrorText() << '\n';
    return 1;
  }
  daemon.DataModuleBeforeInstall();
  const std::wstring name = WidenUtf8(definition.name);
  const std::wstring displayName = WidenUtf8(definition.displayName);
  const std::wstring commandLine = DaemonMapperUnit1::RegisteredCommandLine(executable);
  ScHandle service(::CreateServiceW(manager.get(), name.c_str(), displayName.c_str(),
                                    SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, commandLine.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    out << "quorinservice: CreateService: " << LastErrorText() << '\n';
    return 1;
  }
  std::wstring description = WidenUtf8(definition.description);
  SERVICE_DESCRIPTIONW describe{description.data()};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &describe);
  out << "quorinservice: nameščeno\n";
  daemon.DataModuleAfterInstall();
  return 0;
}

int UninstallService(TDaemon1& daemon, std::ostream& out) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    out << "quorinservice: OpenSCManager: " << LastErrorText() << '\n';
    return 1;
  }
  const std::wstring name = WidenUtf8(DaemonMapperUnit1::kDefinition.name);
  ScHandle service(::OpenServiceW(manager.get(), name.c_str(), DELETE));
  if (service.get() == nullptr) {
    out << "quorinservice: OpenService: " << LastErrorText() << '\n';
    return 1;
  }
  daemon.DataModuleBeforeUnInstall();
  // A running service is removed once it stops.
  if (!::DeleteService(service.get())) {
    out << "quorinservice: DeleteService: " << LastErrorText() << '\n';
    return 1;
  }
  out << "quorinservice: odstranjeno\n";
  daemon.DataModuleAfterUnInstall();
  return 0;
}

}  // namespace quorin
