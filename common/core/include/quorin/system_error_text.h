// The operating system's own text for an error, as the logs and the error
// messages carry it: the C library's on POSIX, FormatMessage's on Windows.
// Any thread.
#pragma once

#include <string>

namespace quorin {

// The text for `code`: an errno value on POSIX, a GetLastError value on
// Windows. Never empty (the number when the system has no text).
std::string SystemErrorText(unsigned long code);

// The text for the calling thread's last error (errno / GetLastError), read
// first thing, before anything else can change it.
std::string LastSystemErrorText();

}  // namespace quorin
