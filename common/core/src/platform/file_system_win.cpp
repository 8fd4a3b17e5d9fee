// The machine's own files on Windows (file_system.h). Every path reaches the
// system as UTF-16 (the W functions), so any folder name works.
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

#include "quorin/file_system.h"
#include "quorin/system_error_text.h"

namespace quorin {
namespace {

// The system's error text goes into FileError twice, once inside the full message and once alone,
// so a caller can show just the reason. It comes from the thread's last error, so call this
// straight after the failed system call, before anything else can overwrite that value.
[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& file) {
  const std::string text = LastSystemErrorText();
  throw FileError(what + " " + PathText(file) + ": " + text, text);
}

// ReadFile and WriteFile take a 64-bit position as two 32-bit halves. An offset of 5368709120 (5
// GiB) splits into OffsetHigh 1 and Offset 1073741824.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

std::uint64_t SizeOf(HANDLE handle, const std::filesystem::path& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle, &size)) {
    Fail("ne morem prebrati velikosti", path);
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Reads until `size` bytes are in or the file ends, and returns how many arrived; a short count
// means the end and is not an error. With a 100-byte file, offset 90 and size 20, the first pass
// gets 10 bytes, the second starts at 100 and finds the end, and the result is 10.
std::size_t ReadAtHandle(HANDLE handle, const std::filesystem::path& path, std::uint64_t offset,
                         char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at = At(offset + done);
    DWORD got = 0;
    // One call takes a DWORD count, so larger requests go in pieces of at most 1 GiB. The limit is
    // applied before the cast: 4 GiB cast directly would become 0.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (!::ReadFile(handle, data + done, want, &got, &at)) {
      // A positioned read that starts at or past the end fails with this code instead of returning
      // zero bytes, so it is handled as a normal end.
      if (::GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      Fail("branje ni uspelo:", path);
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

// A single WriteFile may take only part of the bytes, so the loop moves the offset on by what was
// accepted. On a throw, the pieces already written stay in the file; WinWritableFile::Append cuts
// them off again, while WinPatchFile leaves them.
void WriteAtHandle(HANDLE handle, const std::filesystem::path& path, std::uint64_t offset,
                   std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at = At(offset + done);
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(handle, bytes.data() + done, want, &put, &at) || put == 0) {
      Fail("pisanje ni uspelo:", path);
    }
    done += put;
  }
}

// Sets the end of the file directly, without moving the handle's file position. A `size` beyond
// the present end lengthens the file.
void TruncateHandle(HANDLE handle, const std::filesystem::path& path, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
    Fail("krajšanje ni uspelo:", path);
  }
}

void SyncHandle(HANDLE handle, const std::filesystem::path& path) {
  if (!::FlushFileBuffers(handle)) {
    Fail("shranjevanje na disk ni uspelo:", path);
  }
}

// Owns the handle from construction and closes it in the destructor. Each read carries its own
// offset, so calls do not depend on where an earlier one stopped.
class WinReadableFile final : public ReadableFile {
 public:
  WinReadableFile(HANDLE handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  ~WinReadableFile() override { ::CloseHandle(handle_); }
  std::uint64_t Size() override { return SizeOf(handle_, path_); }
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
    return ReadAtHandle(handle_, path_, offset, data, size);
  }

 private:
  HANDLE handle_;
  std::filesystem::path path_;
};

// Changes bytes in place at offsets the caller chooses. Closing does not flush, so the changes are
// sure to be on disk only after Sync has returned.
class WinPatchFile final : public PatchFile {
 public:
  WinPatchFile(HANDLE handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  ~WinPatchFile() override { ::CloseHandle(handle_); }
  std::uint64_t Size() override { return SizeOf(handle_, path_); }
  std::size_t ReadAt(std::uint64_t offset, char* data, std::size_t size) override {
    return ReadAtHandle(handle_, path_, offset, data, size);
  }
  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    WriteAtHandle(handle_, path_, offset, bytes);
  }
  void Truncate(std::uint64_t size) override { TruncateHandle(handle_, path_, size); }
  void Sync() override { SyncHandle(handle_, path_); }

 private:
  HANDLE handle_;
  std::filesystem::path path_;
};

// Writes only at the end, which it tracks itself: `size_` is the length found at opening plus each
// completed Append. The system is not asked again, so bytes added through another handle go
// unnoticed, and appenders to one file must take turns. INVALID_HANDLE_VALUE in `handle_` marks
// the file as closed.
class WinWritableFile final : public WritableFile {
 public:
  WinWritableFile(HANDLE handle, std::filesystem::path path, std::uint64_t size)
      : handle_(handle), path_(std::move(path)), size_(size) {}
  // A destructor cannot report a failed close; a caller who needs to know must call Close first.
  ~WinWritableFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
    }
  }
  void Append(std::string_view bytes) override {
    Open();
    try {
      WriteAtHandle(handle_, path_, size_, bytes);
    } catch (const FileError&) {
      // The bytes of a failed write are taken back, so that the next write
      // does not follow a torn one.
      const DWORD error = ::GetLastError();
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile.QuadPart = static_cast<LONGLONG>(size_);
      ::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end);
      ::SetLastError(error);
      throw;
    }
    // Moves on only after the whole write. If 50 bytes are appended at size 100 and the write
    // fails after 30, `size_` is still 100, which is the length the handler above cuts back to.
    size_ += bytes.size();
  }
  void Sync() override {
    Open();
    SyncHandle(handle_, path_);
  }
  void Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return;
    }
    const HANDLE handle = handle_;
    // Cleared before the close, so that if Fail throws, the destructor does not close the same
    // handle a second time. It also makes a repeated Close do nothing.
    handle_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) {
      Fail("zapiranje ni uspelo:", path_);
    }
  }
  std::uint64_t Size() const override { return size_; }

 private:
  void Open() const {
    if (handle_ == INVALID_HANDLE_VALUE) {
      throw FileError("datoteka je že zaprta: " + PathText(path_));
    }
  }

  HANDLE handle_;
  std::filesystem::path path_;
  std::uint64_t size_;
};

// Holding this object is holding the lock. There is no separate unlock: the system drops the byte
// lock when the handle is closed, also when the process dies. The lock file itself stays on disk
// for the next taker.
class WinLock final : public HeldLock {
 public:
  explicit WinLock(HANDLE handle) : handle_(handle) {}
  ~WinLock() override { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

// Shared for reading and writing by others: a reader (another program, the
// status command) never stops a writer, and a lock file is opened by all.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Keeps no state of its own: each open file or lock lives in the object handed back, which owns
// its handle. Failures reach the caller as FileError.
class WinFileSystem final : public FileSystem {
 public:
  std::unique_ptr<ReadableFile> OpenForReading(const std::filesystem::path& file) override {
    return std::make_unique<WinReadableFile>(
        OpenHandle(file, GENERIC_READ, kShareAll, OPEN_EXISTING), file);
  }

  // True for folders as well as files. Only a missing file or folder counts as "no"; any other
  // error, such as denied access, throws, so that a file that cannot be looked at is not taken for
  // absent.
  bool Exists(const std::filesystem::path& file) override {
    if (::GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      Fail("ne morem preveriti", file);
    }
    return false;
  }

  // Looks at the read-only attribute alone, not at access rules, so opening may still be refused
  // after a true. A missing file gives false.
  bool MayWrite(const std::filesystem::path& file) override {
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  }

  // A workbook being patched may be read by others, never written.
  std::unique_ptr<PatchFile> OpenExisting(const std::filesystem::path& file) override {
    return std::make_unique<WinPatchFile>(
        OpenHandle(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING), file);
  }

  // CREATE_ALWAYS empties a file that already exists. The sharing is that of OpenExisting: others
  // may read meanwhile, not write.
  std::unique_ptr<PatchFile> Create(const std::filesystem::path& file) override {
    return std::make_unique<WinPatchFile>(
        OpenHandle(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), file);
  }

  std::unique_ptr<WritableFile> OpenWritable(const std::filesystem::path& file,
                                             WriteMode mode) override {
    const HANDLE handle = OpenHandle(file, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                     mode == WriteMode::Truncate ? CREATE_ALWAYS : OPEN_ALWAYS);
    std::uint64_t size = 0;
    // Until WinWritableFile is built nothing owns the handle, so a failed size query has to close
    // it here.
    try {
      size = SizeOf(handle, file);
    } catch (...) {
      ::CloseHandle(handle);
      throw;
    }
    return std::make_unique<WinWritableFile>(handle, file, size);
  }

  // A file that is already gone counts as removed; a missing folder in the path still throws.
  void Remove(const std::filesystem::path& file) override {
    if (!::DeleteFileW(file.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      Fail("ne morem odstraniti", file);
    }
  }

  // The replacement is opened and flushed first, so a missing or unflushable one throws before the
  // destination is touched. FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE
  // although nothing is written.
  void Replace(const std::filesystem::path& replacement,
               const std::filesystem::path& destination) override {
    {
      // The bytes before the rename (a library may have written them).
      const HANDLE handle =
          OpenHandle(replacement, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING);
      const BOOL flushed = ::FlushFileBuffers(handle);
      ::CloseHandle(handle);
      if (!flushed) {
        Fail("shranjevanje na disk ni uspelo:", replacement);
      }
    }
    // The system's replace keeps what the file is: its owner, access rules
    // and attributes (a rename would give the new file the folder's). A
    // file another program holds open without sharing refuses it, as it
    // should.
    if (::ReplaceFileW(destination.c_str(), replacement.c_str(), nullptr,
                       REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                       nullptr)) {
      return;
    }
    const DWORD code = ::GetLastError();
    // A new file (nothing to replace), or a replace that removed the old
    // file but could not rename the new one into place: the rename
    // finishes it.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      Fail("ne morem zamenjati", destination);
    }
    if (!::MoveFileExW(replacement.c_str(), destination.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      Fail("ne morem zamenjati", destination);
    }
  }

  // Overwrites an existing `to`. Unlike the move in Replace it does not ask for write-through, so
  // it may return before the change is on disk.
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      Fail("ne morem preimenovati", from);
    }
  }

  void CreateFolder(const std::filesystem::path& folder) override {
    if (folder.empty()) {
      return;
    }
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::SetLastError(ERROR_DIRECTORY);
        Fail("ne morem ustvariti mape", folder);
      }
      return;
    }
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder && parent != folder.root_path()) {
      CreateFolder(parent);
    }
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      Fail("ne morem ustvariti mape", folder);
    }
  }

  // NTFS journals its folder changes itself; a folder cannot be flushed.
  void SyncFolder(const std::filesystem::path&) override {}

  // The lock file inherits its folder's access rules, as the file it
  // guards does, so `like` has nothing to add here.
  std::unique_ptr<HeldLock> Lock(const std::filesystem::path& lockFile,
                                 std::chrono::milliseconds timeout,
                                 const std::filesystem::path& /*like*/) override {
    // Hidden, so that the user's folder shows only the file it guards.
    const HANDLE file = ::CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      throw FileError("ne morem odpreti zaklepne datoteke " + PathText(lockFile) + ": " +
                      LastSystemErrorText());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Zeroed, so the lock covers the one byte at offset 0. The lock file may be empty, since a
      // range past the end can be locked.
      OVERLAPPED at{};
      if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return std::make_unique<WinLock>(file);
      }
      // Checked after the attempt, so a timeout of 0 still tries once. With 12 ms, tries come at
      // about 0, 5, 10 and 15 ms at the earliest, and the last one throws if it fails.
      if (std::chrono::steady_clock::now() >= deadline) {
        ::CloseHandle(file);
        throw FileError("datoteko zaklepa drug program (" + PathText(lockFile) + "), čakal " +
                        std::to_string(timeout.count()) + " ms");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null. That is turned into a throw
  // here, so callers get an open handle, which they must close or hand to an owner.
  static HANDLE OpenHandle(const std::filesystem::path& file, DWORD access, DWORD share,
                           DWORD disposition) {
    const HANDLE handle = ::CreateFileW(file.c_str(), access, share, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      Fail("ne morem odpreti", file);
    }
    return handle;
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() {
  return std::make_unique<WinFileSystem>();
}

std::FILE* OpenScratchStream(const std::filesystem::path& file, const char* mode) {
  // Widens character by character, which is enough for plain ASCII modes such as "rb". Failure
  // comes back as a null stream, not as a FileError, and the caller closes the stream.
  const std::wstring wide(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(file.c_str(), wide.c_str());
}

// No editor's lock file is looked for on Windows. The empty path is what the POSIX version returns
// when it finds none.
std::filesystem::path EditorLockOf(FileSystem&, const std::filesystem::path&) {
  return {};
}

}  // namespace quorin
