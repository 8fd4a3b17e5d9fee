// StoreWorker: the thread that takes records from the queue's head, in
// order, and hands them to the store; a record leaves the queue only once
// its store reported success. Every record waiting at the head (at most
// kMaxGroup) goes to the store at once (RecordStore::StoreQueuedGroup), and
// those it stored leave the queue together, under one flush; when the store
// tells on its own that they are stored (markMayWait), their delivery waits
// for the queue's next flush, which comes at the latest right before the
// store's next group.
//
// While the store fails, the head is tried again after a pause that starts
// at a few seconds and doubles up to about a minute, and at once when a new
// record arrives after a pause in the weighings. The store's own failure
// lines are logged for each attempt; the worker adds one line when records
// start waiting (with how many) and one when the store works again and the
// queue is empty (with how many came from the queue). After a restart, and
// after a store that may or may not have stored the record, the store is
// asked whether the head is already stored (RecordStore::FindDelivery); a
// record that cannot be told goes to a file of its own for the operator.
//
// `writingRecord` is true while a store is in progress. Stop lets the store
// in progress finish and leaves every waiting record in the queue.
//
// Owned by the service module. RecordAdded, Snapshot and the waits may be
// called from any thread; Start and Stop from the owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/record_store.h"
#include "record_queue.h"

namespace quorin {

struct StoreRetryTiming {
  std::chrono::milliseconds first{2000};
  std::chrono::milliseconds longest{60000};
  // A record arriving this long after the one before it is tried at once.
  std::chrono::milliseconds pause{5000};
};

// What the worker has seen, for the status file.
struct StoreWorkerState {
  std::uint64_t storedSinceStart = 0;
  std::optional<LocalDateTime> lastStoredAt;    // when the last record was stored
  std::optional<LocalDateTime> lastStoredTime;  // that record's own (queued) time
  bool failing = false;                         // the last attempt failed
  std::string lastError;                        // the last failure's message
  std::optional<LocalDateTime> lastErrorAt;
  std::uint64_t refusedSinceStart = 0;  // records the queue could not take
  std::optional<LocalDateTime> lastRefusedAt;
  std::uint64_t setAsideSinceStart = 0;  // records written to a file of their own
  std::optional<LocalDateTime> lastSetAsideAt;
  // The attempt under way (a store, or the question whether the head is
  // stored): when it began, and how long it has lasted when the snapshot
  // was taken. Unset between attempts.
  std::optional<LocalDateTime> attemptSince;
  std::chrono::milliseconds attemptFor{0};
};

class StoreWorker {
 public:
  // The most records handed to the store at once.
  static constexpr std::size_t kMaxGroup = 256;
  // Records stored after which an empty queue gives the heap's free memory
  // back to the system.
  static constexpr std::uint64_t kTrimAfter = 10000;

  // Everything must outlive the worker. `logOn` is the log switch of the
  // worker's own lines.
  StoreWorker(RecordQueue& queue, RecordStore& store, LogSink& log, bool logOn, const Clock& clock,
              std::atomic<bool>& writingRecord, StoreRetryTiming timing = {});
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  void Start();
  // Tells the thread to end after the store in progress; returns at once.
  void RequestStop();
  // Lets the store in progress finish; returns once the thread has ended.
  void Stop();

  // A record was added to the queue.
  void RecordAdded();

  // The message of a failed store, when the store logged one (a failure
  // line that the store wrote during the attempt); any thread.
  void NoteStoreLine(std::string_view line);

  // A record the queue refused (full, or its write failed): it was never
  // stored, so the status counts it and shows `line` as the last error.
  // Any thread.
  void RecordRefused(std::string_view line);

  StoreWorkerState Snapshot() const;

  // Waits until the queue is empty (true) or an attempt has failed since
  // the call (false), or `timeout` passed (false).
  bool WaitSettled(std::chrono::milliseconds timeout);

 private:
  void Run(const std::stop_token& stop);
  void StoreGroup(const std::vector<QueuedRecord>& group);
  // Asks the store about the head; true when the group is done with.
  bool AskAboutHead(const QueuedRecord& head);
  // The store did not store `record` (the outcome of StoreQueuedGroup).
  void NotStored(const QueuedRecord& record, StoreOutcome outcome, bool first);
  // `count` records through `last` left the queue stored.
  void Succeeded(const QueuedRecord& last, std::uint64_t count);
  void Failed(const std::string& why);
  void CountSetAside();
  void Log(const std::string& line, bool always = false);

  RecordQueue& queue_;
  RecordStore& store_;
  LogSink& log_;
  bool logOn_;
  const Clock& clock_;
  std::atomic<bool>& writingRecord_;
  StoreRetryTiming timing_;

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable_any wake_;
  std::condition_variable settled_;
  std::chrono::steady_clock::time_point due_{};  // next attempt not before
  std::chrono::milliseconds delay_{0};           // current back-off
  std::chrono::steady_clock::time_point lastArrival_{};
  bool askDelivery_ = true;  // ask the store about the head before storing it
  std::uint64_t failures_ = 0;
  std::uint64_t storedFromQueue_ = 0;  // since the store started failing
  std::uint64_t storedSinceTrim_ = 0;  // since memory was last given back
  bool recovering_ = false;
  std::string attemptLine_;  // the last line the store logged in this attempt
  std::optional<std::chrono::steady_clock::time_point> attemptBegan_;
  StoreWorkerState state_;

  std::jthread thread_;
};

}  // namespace quorin
