// File operations that keep a file whole across crashes and across programs:
// an inter-program lock file, flushing a file to the disk, and replacing a
// file by another in one step. Platform code lives in durable_file_posix.cpp
// and durable_file_win.cpp. Any thread; a FileLock belongs to its holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace quorin {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exclusive lock on `lockFile` (created when missing, never removed, so
// every program locks the same file) that every program appending to the
// workbook beside it takes for the whole read-modify-write. The lock is
// bound to the open file, so it goes with the process, also when it dies.
class FileLock {
 public:
  // Waits up to `timeout`; FileError when the lock is not had by then or the
  // lock file cannot be opened.
  FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds timeout);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;
};

// Whether `file` may be replaced by this program (exists and is writable).
bool MayWrite(const std::filesystem::path& file);

// Flushes `file`'s data to the disk and gives it the permissions of
// `like` (when that exists). FileError on failure.
void FlushToDisk(const std::filesystem::path& file, const std::filesystem::path& like);

// Puts `replacement` in the place of `destination` in one step (the old
// content or the new one, never a mix) and makes the change durable.
void ReplaceFile(const std::filesystem::path& replacement,
                 const std::filesystem::path& destination);

}  // namespace quorin
