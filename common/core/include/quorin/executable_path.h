// Where the running program lies: the service reads vaga.ini and writes its
// log folder beside its executable, and registers the executable's path
// with the system's service manager. Any thread.
#pragma once

#include <filesystem>

namespace quorin {

// The running executable's full path.
std::filesystem::path ExecutablePath();

// The folder of the running executable (without a trailing separator).
std::filesystem::path ExecutableFolder();

}  // namespace quorin
