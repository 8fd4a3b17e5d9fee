// The platform-neutral half of durable_file.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "quorin/durable_file.h"

namespace quorin {

// Follows links to the real file, so that a replace changes that file and not the link. A path
// that does not exist is no link and comes back as it is.
std::filesystem::path WriteTarget(const std::filesystem::path& file) {
  // The kernel's own bound on a chain of links.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = file;
  // With 40 links, 40 passes follow them and the 41st sees the end; one more link throws.
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) {
      return at;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) {
      throw FileError("ne morem prebrati povezave " + at.string() + ": " + ec.message());
    }
    // A relative target counts from the link's own folder, not from the current one.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  throw FileError("preveč simboličnih povezav: " + file.string());
}

// For "d/a.ini" this is "d/.a.ini.lock".
std::filesystem::path LockFileFor(const std::filesystem::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".lock");
}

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
