// The service's status file: a small text file that the running service
// replaces in one step every few seconds, and that `quorinservice --status`
// reads and prints (also while the service runs; it never touches the
// queue). One "key=value" line per item, UTF-8, CR LF.
//
// Pure functions over values, any thread; WriteStatusFile writes beside the
// file, flushed, and puts it in the old one's place (file_system.h's
// WriteFileDurably).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "quorin/clock.h"
#include "quorin/file_system.h"

namespace quorin {

struct ServiceStatus {
  LocalDateTime writtenAt;
  long processId = 0;
  std::string link;  // the link and its state, in words
  std::optional<LocalDateTime> lastMessage;
  std::optional<LocalDateTime> lastStored;      // when a record was last stored
  std::optional<LocalDateTime> lastStoredTime;  // that record's own time
  std::uint64_t storedSinceStart = 0;
  std::uint64_t waiting = 0;
  std::optional<LocalDateTime> oldestWaiting;
  bool storeFailing = false;
  std::string lastError;
  std::optional<LocalDateTime> lastErrorAt;
  std::uint64_t refusedSinceStart = 0;  // records the queue could not take
  std::optional<LocalDateTime> lastRefused;
};

// The running process's id (platform code).
long CurrentProcessId();

// Where the service keeps it: in the queue's folder.
std::filesystem::path StatusFilePath(const std::filesystem::path& programFolder);

std::string FormatStatusFile(const ServiceStatus& status);
// Nullopt when the text is not a status file.
std::optional<ServiceStatus> ParseStatusFile(const std::string& text);

// Throws FileError when it cannot be written.
void WriteStatusFile(FileSystem& files, const std::filesystem::path& file,
                     const ServiceStatus& status);

// One short line: link, queue and store (the systemd unit's status line).
std::string StatusSummary(const ServiceStatus& status);

// `quorinservice --status`: prints the status file of `programFolder` for
// a person. Returns 0 when the file is fresh (written within `stale`), 3
// when it is missing, unreadable or old (the service does not run).
int PrintServiceStatus(FileSystem& files, const std::filesystem::path& programFolder,
                       const Clock& clock, std::ostream& out, int staleSeconds = 15);

}  // namespace quorin
