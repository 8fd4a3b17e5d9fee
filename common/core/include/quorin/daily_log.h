// The daily log: one text file per calendar day in a "log" folder.
//
// DailyLog is the real LogSink: folder/Log_yyyy_mm_dd.txt, entry
// "dd.mm.yyyy hh.nn.ss " + text (CR and LF removed) + CR LF CR LF, the file
// opened (through the program's FileSystem), appended to and closed per
// entry. Nothing counts on the log, so an entry is not flushed. An entry's text is cut at
// kMaxEntryText bytes (on a character boundary) and marked so, so that a broken or hostile scale's
// endless line cannot fill the disk through the log. A failure to create the folder, open or write
// the file throws LogError and the entry is lost. One DailyLog per program: its lock serialises
// every entry, so it may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "quorin/clock.h"
#include "quorin/executable_path.h"  // ExecutableFolder, for the log folder
#include "quorin/file_system.h"
#include "quorin/log_sink.h"

namespace quorin {

class DailyLog final : public LogSink {
 public:
  static constexpr std::size_t kMaxEntryText = 4096;

  // `folder` is the log folder itself (normally ExecutableFolder() / "log").
  // `files` must outlive the log.
  DailyLog(FileSystem& files, std::filesystem::path folder, const Clock& clock);

  void WriteLog(std::string_view text) override;

  // The file an entry written at `at` goes to.
  std::filesystem::path FileFor(const LocalDateTime& at) const;
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  FileSystem& files_;
  std::filesystem::path folder_;
  const Clock& clock_;
  std::mutex mutex_;
};

}  // namespace quorin
