/*
 * Reads, writes, resizes and syncs files through POSIX descriptors, turning failed calls into a
 * FileError with the system's error text. MakeNativePatchFiles gives out the factory, whose
 * OpenExisting and Create share one Open and return an object that owns its descriptor until
 * destroyed. Reads and writes pass their own offsets, so no file position carries over between
 * calls. Sync forces a file's data to disk, while a created or removed name needs SyncFolder on
 * its folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorin/durable_file.h"
#include "quorin/patch_file.h"

namespace quorin {
namespace {

// Reads errno, so it must run before any other call that could change it.
[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& file) {
  throw FileError(what + " " + file.string() + ": " + std::strerror(errno));
}

class PosixPatchFile final : public PatchFile {
 public:
  PosixPatchFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixPatchFile() override { ::close(fd_); }

  std::uint64_t Size() override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      Fail("ne morem prebrati velikosti", path_);
    }
    return static_cast<std::uint64_t>(info.st_size);
  }

  // Loops because pread may return less than asked; a result below `size` means the file ended.
  // Asking for 100 bytes at offset 50 of a 120-byte file gets 70, then 0, and returns 70.
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        Fail("branje ni uspelo:", path_);
      }
      if (got == 0) {
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      // Zero counts as failure too, since `done` would not move and the loop could spin forever.
      if (put <= 0) {
        Fail("pisanje ni uspelo:", path_);
      }
      done += static_cast<std::size_t>(put);
    }
  }

  void Truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      Fail("krajšanje ni uspelo:", path_);
    }
  }

  FileIdentity Identity() override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      Fail("ne morem prebrati podatkov o datoteki", path_);
    }
    // An inode number is unique only within its device, so both are needed.
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }

  void Sync() override {
    if (::fdatasync(fd_) != 0) {
      Fail("shranjevanje na disk ni uspelo:", path_);
    }
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class PosixPatchFiles final : public PatchFiles {
 public:
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return Open(file, O_RDWR);
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    // O_TRUNC empties a file that already exists.
    return Open(file, O_RDWR | O_CREAT | O_TRUNC);
  }
  bool Exists(const std::filesystem::path& file) override {
    struct stat info {};
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    if (::lstat(file.c_str(), &info) == 0) {
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      Fail("ne morem preveriti", file);
    }
    return false;
  }
  void Remove(const std::filesystem::path& file) override {
    // A file already gone is success, so removal can be repeated.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      Fail("ne morem odstraniti", file);
    }
  }
  void SyncFolder(const std::filesystem::path& folder) override {
    // A bare file name has an empty parent path, which open would reject.
    const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Fail("ne morem odpreti mape", name);
    }
    const int result = ::fsync(fd);
    // Kept because close may overwrite errno before Fail reads it.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
      errno = error;
      Fail("shranjevanje mape na disk ni uspelo:", name);
    }
  }

 private:
  static std::unique_ptr<PatchFile> Open(const std::filesystem::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
      Fail("ne morem odpreti", file);
    }
    return std::make_unique<PosixPatchFile>(fd, file);
  }
};

}  // namespace

std::unique_ptr<PatchFiles> MakeNativePatchFiles() {
  return std::make_unique<PosixPatchFiles>();
}

}  // namespace quorin
