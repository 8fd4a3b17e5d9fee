// RecordPipeline: the service's way from a decoded record to the store the
// target chooses. The decoder hands each record to the queueing store, which
// puts it into the durable queue (vrsta/ beside vaga.ini, flushed to the
// disk before the decoder goes on); the store worker's thread stores the
// queue's head, and writingRecord is set while it does. When the queue
// cannot be opened the records go to the store at once, as they come. The
// stop lets the store in progress finish; waiting records stay queued for
// the next start. Every 2 s the status file is written from the service
// thread.
//
// Owned by TDaemon1. Threads: Start, Stop, RequestStop, StartStatusTimer,
// CurrentStatus and the status timer on the service thread; the store that
// Start returns, and NoteMessage, on the decoding thread (nit01 over TCP,
// the service thread over the serial link); WaitForQueue, QueuedRecords,
// WritingRecord and StoringRecord on any thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "queueing_store.h"
#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/file_system.h"
#include "quorin/record_store.h"
#include "quorin/settings.h"
#include "quorin/switched_log.h"
#include "record_queue.h"
#include "service_status.h"
#include "store_worker.h"

namespace quorin {

class RecordPipeline {
 public:
  using StoreFactory =
      std::function<std::unique_ptr<RecordStore>(const Settings&, LogSink&, const Clock&)>;
  // The link and its state in words, for the status (service thread).
  using LinkDescription = std::function<std::string()>;

  // `folder` holds vaga.ini; every file goes through `files`; `sink` is the
  // daily log, `log` the module's switched log. A null `storeFactory`
  // means MakeRecordStore. Everything must outlive the pipeline.
  RecordPipeline(FileSystem& files, std::filesystem::path folder, LogSink& sink,
                 const SwitchedLog& log, const Clock& clock, asio::io_context& loop,
                 StoreFactory storeFactory, LinkDescription describeLink);
  RecordPipeline(const RecordPipeline&) = delete;
  RecordPipeline& operator=(const RecordPipeline&) = delete;
  ~RecordPipeline();

  // Stops what ran before, chooses the store for `settings`, opens the queue
  // and starts the worker. Returns the store the decoder hands its records
  // to (null: the target stores nothing).
  RecordStore* Start(const Settings& settings);
  // The flag the decoder sets while it hands a record on: "being queued"
  // with the queue, writingRecord without it.
  std::atomic<bool>& DecoderFlag() { return queue_ ? queueing_ : writingRecord_; }
  // Lets the store in progress finish and ends the worker.
  void Stop();
  // The stop handler's part: the worker ends after the store in progress
  // (returns at once), the status timer ends, the status is written a last
  // time.
  void RequestStop();

  // True while a record is being stored, or handed to the queue.
  bool WritingRecord() const { return writingRecord_.load() || queueing_.load(); }
  // True while the store worker stores a record.
  bool StoringRecord() const { return writingRecord_.load(); }

  // Waits until the queue is empty or an attempt to store has failed, at
  // most `timeout`; returns the number of records still waiting.
  std::uint64_t WaitForQueue(std::chrono::milliseconds timeout);
  std::uint64_t QueuedRecords() const;

  // A message arrived (its time goes into the status).
  void NoteMessage();
  ServiceStatus CurrentStatus();
  // Writes the status now and every 2 s after.
  void StartStatusTimer();
  void SetStatusListener(std::function<void(const std::string&)> listener);

 private:
  void WriteStatus();

  FileSystem& files_;
  std::filesystem::path folder_;
  LogSink& sink_;
  const SwitchedLog& log_;
  const Clock& clock_;
  StoreFactory storeFactory_;
  LinkDescription describeLink_;

  std::atomic<bool> writingRecord_{false};
  std::atomic<bool> queueing_{false};  // a record is being handed to the queue
  Settings storeSettings_;             // the stores' copy: they always report to storeLog_
  std::unique_ptr<StoreLog> storeLog_;
  std::unique_ptr<RecordStore> store_;  // chosen by the target at the start
  std::unique_ptr<RecordQueue> queue_;
  std::unique_ptr<StoreWorker> worker_;
  std::unique_ptr<RecordStore> queueingStore_;

  std::function<void(const std::string&)> statusListener_;
  asio::steady_timer statusTimer_;
  std::mutex statusMutex_;  // guards lastMessage_
  std::optional<LocalDateTime> lastMessage_;
};

}  // namespace quorin
