#include <cerrno>
#include <system_error>

#include "quorin/system_error_text.h"

namespace quorin {

std::string SystemErrorText(unsigned long code) {
  // The category's message is the C library's strerror text, thread-safe.
  return std::system_category().message(static_cast<int>(code));
}

std::string LastSystemErrorText() {
  return SystemErrorText(static_cast<unsigned long>(errno));
}

}  // namespace quorin
