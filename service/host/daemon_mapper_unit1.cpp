/*
 * Builds the service's start command in the path's native character type, char on Linux and
 * wchar_t on Windows, without converting the path.
 */
#include "daemon_mapper_unit1.h"

namespace quorin {

std::filesystem::path::string_type DaemonMapperUnit1::RegisteredCommandLine(
    const std::filesystem::path& executable) {
  using String = std::filesystem::path::string_type;
  const String& path = executable.native();
  const bool hasSpace = path.find(static_cast<String::value_type>(' ')) != String::npos;
  String line;
  if (hasSpace) {
    line += static_cast<String::value_type>('"');
  }
  line += path;
  if (hasSpace) {
    line += static_cast<String::value_type>('"');
  }
  // Casting char by char works because the suffix is ASCII; /opt/a b ends up as "/opt/a b" --run.
  for (char c : std::string_view(" --run")) {
    line += static_cast<String::value_type>(c);
  }
  return line;
}

}  // namespace quorin
