#include "replay.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include "quorin/text_util.h"

namespace quorin {

int RunReplay(TDaemon1& daemon, const std::string& file, std::istream& standardInput,
              std::ostream& errors) {
  std::ifstream opened;
  std::istream* in = &standardInput;
  if (file != "-") {
    std::error_code ec;
    // A folder opens as a stream on POSIX and fails only at the first read.
    const bool folder = std::filesystem::is_directory(file, ec);
    if (!folder) {
      opened.open(file, std::ios::binary);
    }
    if (folder || !opened) {
      errors << "quorinservice: ne morem odpreti datoteke " << file << ": "
             << std::strerror(folder ? EISDIR : errno) << '\n';
      return 1;
    }
    in = &opened;
  }

  daemon.LoadSettings();

  int status = 0;
  std::string line;
  for (long number = 1; std::getline(*in, line); ++number) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (TrimView(line).empty()) {
      continue;
    }
    try {
      daemon.DecodeMessage(line);
    } catch (const std::exception& e) {
      errors << "quorinservice: vrstica " << number << " (" << line << "): " << e.what() << '\n';
      status = 1;
    }
  }
  const bool readFailed = in->bad();
  // The records go through the service's queue: wait until they are stored,
  // or until the store fails (then they wait for the service's next start).
  const std::uint64_t waiting = daemon.WaitForQueue(std::chrono::minutes(10));
  if (waiting > 0) {
    errors << "quorinservice: v vrsti čaka zapisov: " << waiting
           << "; shranjeni bodo ob naslednjem zagonu servisa\n";
    status = 1;
  }
  if (readFailed) {
    errors << "quorinservice: napaka pri branju " << file << '\n';
    return 1;
  }
  return status;
}

}  // namespace quorin
