// File operations that keep a file whole across crashes and across programs:
// an inter-program lock file, flushing a file to the disk, and replacing a
// file by another in one step, so that the file stays what it was (a
// symbolic link is written through to its target; the new content gets the
// old file's owner, group and permissions). A hard link cannot survive a
// replace by rename: the other names keep the old content. Platform code
// lives in durable_file_posix.cpp and durable_file_win.cpp. Any thread; a
// FileLock belongs to its holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "quorin/file_system.h"

namespace quorin {

// An exclusive lock on `lockFile` (created when missing, never removed, so
// every program locks the same file) that every program appending to the
// workbook beside it takes for the whole read-modify-write. The lock is
// bound to the open file, so it goes with the process, also when it dies.
// A lock file is made with the owner, group and permissions of `like` (the
// workbook), so the service and an operator's program, run by other users,
// can both take it; one they may only read still locks.
class FileLock {
 public:
  // Waits up to `timeout`; FileError when the lock is not had by then or the
  // lock file cannot be opened.
  FileLock(const std::filesystem::path& lockFile, std::chrono::milliseconds timeout,
           const std::filesystem::path& like = {});
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;
};

// Whether `file` may be replaced by this program (exists and is writable).
bool MayWrite(const std::filesystem::path& file);

// Flushes `file`'s data to the disk and gives it the owner, group and
// permissions of `like` (when that exists; an owner this program may not
// give is left, the group then given alone when allowed). FileError on
// failure.
void FlushToDisk(const std::filesystem::path& file, const std::filesystem::path& like);

// Puts `replacement` in the place of `destination` in one step (the old
// content or the new one, never a mix) and makes the change durable.
void ReplaceFile(const std::filesystem::path& replacement,
                 const std::filesystem::path& destination);

// The lock file a desktop office program keeps beside `file` while a user
// has it open for editing (LibreOffice's ".~lock.<name>#"), when there is
// one; empty otherwise. On Windows such a program's sharing mode refuses the
// replace by itself, so nothing is looked for there.
std::filesystem::path EditorLockOf(const std::filesystem::path& file);

// Writes `bytes` as the whole new content of `file` (through a symbolic
// link to its target): into a scratch file beside the target, flushed,
// given the target's owner, group and permissions, then put in its place.
// FileError with the system's message on failure; the file is then as it was.
void WriteFileDurably(const std::filesystem::path& file, std::string_view bytes);

}  // namespace quorin
