// Shared test support: temporary folders, whole-file reads, running a
// command (for independent readers such as /usr/bin/python3 scripts).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorin/file_system.h"

namespace quorin::test {

// The machine's own files, for tests that need no faults (one per test
// program; the layer keeps no state).
FileSystem& NativeFiles();

// A fresh folder under the system temp folder, removed with its content.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadWholeFile(const std::filesystem::path& file);
void WriteWholeFile(const std::filesystem::path& file, const std::string& content);

struct CommandResult {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};
// Runs `command` through /bin/sh.
CommandResult RunCommand(const std::string& command);

// Quotes `text` for /bin/sh.
std::string ShellQuote(const std::string& text);

// Runs a /usr/bin/python3 `script` on `file` and splits what it prints into
// rows (lines) of cells (separated by "|"); empty when the script failed.
std::vector<std::vector<std::string>> PythonRows(const std::string& script,
                                                 const std::filesystem::path& file);

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Log entries of a DailyLog file: the text of each entry, time stamp removed.
std::vector<std::string> LogTexts(const std::filesystem::path& logFile);

#ifndef _WIN32
// Another process (a child) that holds the lock on `lockFile` as the
// FileSystem's Lock takes it (flock) until this object goes.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::filesystem::path& lockFile);
  ~LockHeldElsewhere();
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;
  long ProcessId() const { return pid_; }

 private:
  long pid_ = -1;
  int release_ = -1;  // closed to let the child go
};
#endif

}  // namespace quorin::test
