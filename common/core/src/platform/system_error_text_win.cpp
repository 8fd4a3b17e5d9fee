/*
 * Turns Windows error codes into message text, or "napaka " and the code where the system has
 * none.
 */
#include <windows.h>

#include <string>

#include "quorin/system_error_text.h"

namespace quorin {

std::string SystemErrorText(unsigned long code) {
  char* text = nullptr;
  // The system allocates the text and stores its address in `text`, so LocalFree must release it.
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) {
    ::LocalFree(text);
  }
  // System messages tend to end in a line break, which would split the caller's message.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "napaka " + std::to_string(code) : message;
}

std::string LastSystemErrorText() {
  return SystemErrorText(::GetLastError());
}

}  // namespace quorin
