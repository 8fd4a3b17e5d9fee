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
  std::uint64_t setAsideSinceStart = 0;  // records written to a file of their own
  std::optional<LocalDateTime> lastSetAside;
  std::uint64_t cutAtStart = 0;  // bytes of a damaged queue kept aside at the start
  // Damaged bytes of the queue skipped at the start (kept aside too), and
  // the records whose entries they held.
  std::uint64_t skippedBytesAtStart = 0;
  std::uint64_t skippedRecordsAtStart = 0;
  // The store attempt under way, when it has lasted kSlowAttemptSeconds or
  // more: since when, and for how many seconds.
  std::optional<LocalDateTime> attemptSince;
  long long attemptSeconds = 0;
};

// An attempt this long is shown as one that hangs.
inline constexpr long long kSlowAttemptSeconds = 5;

// The running process's id, and whether a process of that id runs
// (platform code).
long CurrentProcessId();
bool ProcessRuns(long processId);

// Where the service keeps it: in the queue's folder.
std::filesystem::path StatusFilePath(const std::filesystem::path& programFolder);
// The queue's lock file beside it, held by the running service.
std::filesystem::path QueueLockPath(const std::filesystem::path& programFolder);

std::string FormatStatusFile(const ServiceStatus& status);
// Nullopt when the text is not a status file.
std::optional<ServiceStatus> ParseStatusFile(const std::string& text);

// Throws FileError when it cannot be written.
void WriteStatusFile(FileSystem& files, const std::filesystem::path& file,
                     const ServiceStatus& status);

// One short line: link, queue and store (the systemd unit's status line).
std::string StatusSummary(const ServiceStatus& status);

// `quorinservice --status`: prints the status file of `programFolder` for
// a person. Returns 0 when the file is the running service's: fresh
// (written within `staleSeconds`) by a process that still runs and holds
// the queue's lock (where the system names the lock's holder). Returns 3
// when it is missing, unreadable or old, when its process has ended, when
// nobody holds the queue's lock, or when another process holds it; the
// first line then says why, and what follows is shown as that process's
// last status, not as the running service's.
int PrintServiceStatus(FileSystem& files, const std::filesystem::path& programFolder,
                       const Clock& clock, std::ostream& out, int staleSeconds = 15);

}  // namespace quorin
