/*
 * Gives positioned reads and writes on Win32 file handles, with failures thrown as FileError
 * carrying the path and the system's text. The factory returned at the end opens paths, and each
 * object it hands out owns one handle until destroyed. ReadAt and WriteAt name their own offsets,
 * so neither depends on the handle's file pointer or on an earlier call. Written bytes are sure to
 * be on disk only after Sync.
 */
#include <windows.h>

#include "quorin/durable_file.h"
#include "quorin/patch_file.h"
#include "quorin/system_error_text.h"

namespace quorin {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& file) {
  throw FileError(what + " " + file.string() + ": " + LastSystemErrorText());
}

// Splits the offset into the two halves the API wants: 0x100000010 becomes Offset 0x10 and
// OffsetHigh 1. The event stays null; the handles are opened without FILE_FLAG_OVERLAPPED, so
// calls block until done.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

class WinPatchFile final : public PatchFile {
 public:
  WinPatchFile(HANDLE handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  ~WinPatchFile() override { ::CloseHandle(handle_); }

  std::uint64_t Size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size)) {
      Fail("ne morem prebrati velikosti", path_);
    }
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  // A result below size means the end of the file was reached; other failures throw.
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      OVERLAPPED at = At(offset + done);
      DWORD got = 0;
      // The count is a DWORD, so a large request goes in pieces of at most 1 GiB: 2.5 GiB takes
      // three calls.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
      if (!::ReadFile(handle_, data + done, want, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) {
          break;
        }
        Fail("branje ni uspelo:", path_);
      }
      // Without this, a read that succeeds with no bytes would loop forever.
      if (got == 0) {
        break;
      }
      done += got;
    }
    return done;
  }

  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      OVERLAPPED at = At(offset + done);
      DWORD put = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      // A successful write of no bytes counts as a failure, since done would never advance.
      if (!::WriteFile(handle_, bytes.data() + done, want, &put, &at) || put == 0) {
        Fail("pisanje ni uspelo:", path_);
      }
      done += put;
    }
  }

  void Truncate(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) {
      Fail("krajšanje ni uspelo:", path_);
    }
  }

  void Sync() override {
    if (!::FlushFileBuffers(handle_)) {
      Fail("shranjevanje na disk ni uspelo:", path_);
    }
  }

  FileIdentity Identity() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_, &info)) {
      Fail("ne morem prebrati podatkov o datoteki", path_);
    }
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }

 private:
  HANDLE handle_;
  std::filesystem::path path_;
};

class WinPatchFiles final : public PatchFiles {
 public:
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return Open(file, OPEN_EXISTING);
  }
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    return Open(file, CREATE_ALWAYS);
  }
  bool Exists(const std::filesystem::path& file) override {
    if (::GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return true;
    }
    const DWORD error = ::GetLastError();
    // Any other error, such as denied access, must not pass for absence: recovery would skip a
    // journal that is there.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      Fail("ne morem preveriti", file);
    }
    return false;
  }
  void Remove(const std::filesystem::path& file) override {
    // Already gone counts as removed, so a repeated call succeeds.
    if (!::DeleteFileW(file.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      Fail("ne morem odstraniti", file);
    }
  }
  // NTFS journals its folder changes itself; a folder cannot be flushed.
  void SyncFolder(const std::filesystem::path&) override {}

 private:
  static std::unique_ptr<PatchFile> Open(const std::filesystem::path& file, DWORD disposition) {
    // Others may read meanwhile, but a second open for writing, or a delete, fails until this
    // handle closes.
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                        nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      Fail("ne morem odpreti", file);
    }
    return std::make_unique<WinPatchFile>(handle, file);
  }
};

}  // namespace

std::unique_ptr<PatchFiles> MakeNativePatchFiles() {
  return std::make_unique<WinPatchFiles>();
}

}  // namespace quorin
