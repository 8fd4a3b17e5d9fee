// The daily log: one text file per calendar day in a "log" folder.
//
// LogSink is what every part writes its lines to. DailyLog is the real
// writer: folder/Log_yyyy_mm_dd.txt, entry "dd.mm.yyyy hh.nn.ss " + text
// (CR and LF removed) + CR LF CR LF, the file opened and closed per entry.
// An entry's text is cut at kMaxEntryText bytes (on a character boundary)
// and marked so, so that a broken or hostile scale's endless line cannot
// fill the disk through the log.
// A failure to create the folder, open or write the file throws LogError and
// the entry is lost. One DailyLog per program: its lock serialises every
// entry, so it may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "quorin/clock.h"

namespace quorin {

class LogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void WriteLog(std::string_view text) = 0;
};

class DailyLog final : public LogSink {
 public:
  // `folder` is the log folder itself (normally ExecutableFolder() / "log").
  static constexpr std::size_t kMaxEntryText = 4096;

  DailyLog(std::filesystem::path folder, const Clock& clock);

  void WriteLog(std::string_view text) override;

  // The file an entry written at `at` goes to.
  std::filesystem::path FileFor(const LocalDateTime& at) const;
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  const Clock& clock_;
  std::mutex mutex_;
};

// The folder of the running executable (without a trailing separator).
std::filesystem::path ExecutableFolder();

}  // namespace quorin
