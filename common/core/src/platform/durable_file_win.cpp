#include "quorin/durable_file.h"
#include "quorin/system_error_text.h"

#include <windows.h>
// winbase.h turns ReplaceFile into ReplaceFileW; the name here is our own.
#undef ReplaceFile

#include <string>
#include <thread>

namespace quorin {
// The lock file inherits its folder's access rules, as the workbook does, so
// `like` has nothing to add here.
FileLock::FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds timeout,
                   const std::filesystem::path& /*like*/) {
  // Hidden, so that the user's folder shows only the workbook.
  HANDLE file = CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw FileError("ne morem odpreti zaklepne datoteke " + lockFile.string() + ": " +
                    LastSystemErrorText());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      handle_ = reinterpret_cast<std::intptr_t>(file);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(file);
      throw FileError("datoteko zaklepa drug program (" + lockFile.string() + "), čakal " +
                      std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::~FileLock() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool MayWrite(const std::filesystem::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

void FlushToDisk(const std::filesystem::path& file, const std::filesystem::path&) {
  // Shared: the file may be open for writing elsewhere in this process (the
  // record queue appends through its own stream and flushes it here). The
  // system's cache of the file is one for all handles, so this one flushes it.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw FileError("ne morem odpreti " + file.string() + ": " + LastSystemErrorText());
  }
  const BOOL ok = FlushFileBuffers(handle);
  CloseHandle(handle);
  if (!ok) {
    throw FileError("zapis na disk ni uspel: " + LastSystemErrorText());
  }
}

void ReplaceFile(const std::filesystem::path& replacement,
                 const std::filesystem::path& destination) {
  // The system's replace keeps what the file is: its owner, access rules
  // and attributes (a rename would give the new file the folder's). A file
  // another program holds open without sharing refuses it, as it should.
  // Full paths: a bare name in the working folder ("vaga.ini") has no
  // folder part, which wine's replace refuses ("Directory name invalid").
  const std::filesystem::path target = std::filesystem::absolute(destination);
  const std::filesystem::path source = std::filesystem::absolute(replacement);
  if (::ReplaceFileW(target.c_str(), source.c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                     nullptr)) {
    return;
  }
  const DWORD code = GetLastError();
  // A new file (nothing to replace), or a replace that removed the old file
  // but could not rename the new one into place: the rename finishes it.
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
    throw FileError("ne morem zamenjati " + destination.string() + ": " + LastSystemErrorText());
  }
  if (!MoveFileExW(source.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw FileError("ne morem zamenjati " + destination.string() + ": " + LastSystemErrorText());
  }
}

std::filesystem::path EditorLockOf(const std::filesystem::path&) {
  return {};
}

}  // namespace quorin
