#include <windows.h>

#include <string>

#include "quorin/thread_component.h"

namespace quorin {

// SetThreadDescription exists from Windows 10 1607 on, and the mingw-w64
// headers do not declare it: look it up, and name nothing where it is missing.
void NameCurrentThread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (!setDescription)
    return;
  const std::wstring wide(name.begin(), name.end());  // thread names are ASCII
  setDescription(::GetCurrentThread(), wide.c_str());
}

}  // namespace quorin
