#include <algorithm>
#include <fstream>
#include <system_error>

#include "quorin/port_list.h"
#include "quorin/text_util.h"

namespace quorin {
namespace {

namespace fs = std::filesystem;

// Serial-core UARTs publish their UART type in "type"; 0 (PORT_UNKNOWN) is
// what the placeholders for absent legacy COM ports report. Other ttys with
// hardware (USB adapters, modems) have no such file.
bool IsPlaceholderUart(const fs::path& tty) {
  std::ifstream in(tty / "type");
  if (!in) {
    return false;
  }
  std::string type;
  std::getline(in, type);
  return Trim(type) == "0";
}

}  // namespace

std::vector<std::string> ListSerialPorts(const fs::path& root) {
  std::vector<std::string> ports;
  std::error_code ec;
  for (fs::directory_iterator tty(root / "sys/class/tty", ec), end; !ec && tty != end;
       tty.increment(ec)) {
    std::error_code entryError;
    if (!fs::exists(tty->path() / "device", entryError) || IsPlaceholderUart(tty->path())) {
      continue;
    }
    std::string name = tty->path().filename().string();
    std::replace(name.begin(), name.end(), '!', '/');
    ports.push_back("/dev/" + name);
  }
  return ports;
}

}  // namespace quorin
