/*
 * Finds the running program through the /proc/self/exe link.
 */
#include <filesystem>
#include <system_error>

#include "quorin/executable_path.h"

namespace quorin {

std::filesystem::path ExecutablePath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives the current folder here, while ExecutablePath throws.
  if (ec) {
    return std::filesystem::current_path();
  }
  return self.parent_path();
}

}  // namespace quorin
