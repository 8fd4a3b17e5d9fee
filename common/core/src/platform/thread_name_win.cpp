#include <windows.h>

#include <string>

#include "quorin/thread_component.h"

namespace quorin {

void NameCurrentThread(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());  // thread names are ASCII
  ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
}

}  // namespace quorin
