// The platform-neutral half of durable_file.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "quorin/durable_file.h"

namespace quorin {

// The scratch file lies beside the target, so the replace stays within one folder. Until
// ReplaceFile the old content is untouched.
void WriteFileDurably(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path target = WriteTarget(file);
  std::filesystem::path scratch = target;
  scratch += ".tmp";
  const auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(scratch, ignored);
  };
  std::FILE* out = std::fopen(scratch.string().c_str(), "wb");
  if (out == nullptr) {
    throw FileError(std::strerror(errno));
  }
  const bool written =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // Saved at once, because later calls may change errno; the first failure is the one reported.
  int error = errno;
  if (std::fflush(out) != 0 && written) {
    error = errno;
  }
  const bool flushed = written && std::ferror(out) == 0;
  if (std::fclose(out) != 0 && flushed) {
    error = errno;
    discard();
    throw FileError(std::strerror(error));
  }
  if (!flushed) {
    discard();
    throw FileError(std::strerror(error));
  }
  try {
    // Flushed before the replace, or a crash could leave the file's name on data that never
    // reached the disk.
    FlushToDisk(scratch, target);
    ReplaceFile(scratch, target);
  } catch (const FileError&) {
    discard();
    throw;
  }
}

}  // namespace quorin
