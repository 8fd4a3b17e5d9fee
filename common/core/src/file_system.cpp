// The platform-neutral half of file_system.h.
#include "quorin/file_system.h"

#include <system_error>

namespace quorin {

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ReadableFile::Read(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  out.resize(ReadAt(offset, out.data(), size));
  return out;
}

std::string ReadableFile::ReadAll() {
  const std::uint64_t size = Size();
  std::string out = Read(0, static_cast<std::size_t>(size));
  // A file that grows while it is read: take the rest too.
  for (;;) {
    char more[8192];
    const std::size_t got = ReadAt(out.size(), more, sizeof more);
    if (got == 0) {
      break;
    }
    out.append(more, got);
  }
  return out;
}

std::filesystem::path WriteTarget(const std::filesystem::path& file) {
  // The kernel's own bound on a chain of links.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = file;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) {
      return at;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) {
      throw FileError("ne morem prebrati povezave " + PathText(at) + ": " + ec.message());
    }
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  throw FileError("preveč simboličnih povezav: " + PathText(file));
}

std::filesystem::path WithSuffix(const std::filesystem::path& file, std::string_view suffix) {
  std::filesystem::path out = file;
  out += std::string(suffix);
  return out;
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

LockHolder FileSystem::LockHolderOf(const std::filesystem::path& /*lockFile*/) {
  return {};
}

std::filesystem::path LockFileFor(const std::filesystem::path& file) {
  std::filesystem::path name = ".";
  name += file.filename();
  name += ".lock";
  return file.parent_path() / name;
}

std::string ReadWholeFile(FileSystem& files, const std::filesystem::path& file) {
  return files.OpenForReading(file)->ReadAll();
}

void WriteFileDurably(FileSystem& files, const std::filesystem::path& file,
                      std::string_view bytes) {
  const std::filesystem::path target = WriteTarget(file);
  const std::filesystem::path scratch = WithSuffix(target, ".tmp");
  try {
    const auto out = files.OpenWritable(scratch, WriteMode::Truncate);
    out->Append(bytes);
    out->Sync();
    out->Close();
    files.Replace(scratch, target);
  } catch (const FileError&) {
    try {
      files.Remove(scratch);
    } catch (const FileError&) {
      // The scratch file is only in the way of the next write, which
      // empties it first.
    }
    throw;
  }
}

void RemoveDurably(FileSystem& files, const std::filesystem::path& file) {
  files.Remove(file);
  files.SyncFolder(FolderOf(file));
}

}  // namespace quorin
