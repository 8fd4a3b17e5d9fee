// Shared by the fuzz targets: a scratch folder (on a memory file system when
// there is one, so that the flushes of an append cost little), whole-file
// reads and writes, a log that keeps its lines, and the check that ends a
// run with the input that broke a rule.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/log_sink.h"

namespace quorin::fuzz {

// Reports a broken rule and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void Broken(const char* rule, const std::string& detail = {}) {
  std::fprintf(stderr, "rule broken: %s\n%s\n", rule, detail.c_str());
  std::abort();
}

#define QUORIN_FUZZ_CHECK(condition, detail)      \
  do {                                            \
    if (!(condition))                             \
      ::quorin::fuzz::Broken(#condition, detail); \
  } while (false)

// A folder of this process's own, made once and emptied by each caller:
// under QUORIN_FUZZ_SCRATCH when set, else on /dev/shm (or the temp folder).
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    // scripts/fuzz names a folder it removes afterwards.
    const char* given = std::getenv("QUORIN_FUZZ_SCRATCH");
    std::filesystem::path base = given != nullptr ? given : "/dev/shm";
    std::error_code ec;
    if (!std::filesystem::is_directory(base, ec)) {
      base = std::filesystem::temp_directory_path();
    }
    auto path = base / ("quorin-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// An emptied scratch folder.
inline const std::filesystem::path& FreshFolder() {
  const auto& folder = ScratchFolder();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  return folder;
}

inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class KeptLog final : public LogSink {
 public:
  void WriteLog(std::string_view text) override {
    bytes += text.size();
    lines.emplace_back(text);
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
};

}  // namespace quorin::fuzz
