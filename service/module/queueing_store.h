// The pieces between TDaemon1's decoder and its durable queue.
//
// StoreLog: what the stores log goes to the daily log when the log switch is
// on, and every line reaches the store worker, which keeps the last line of
// a failed attempt as the store's error for the status (also with the
// switch off). It never throws: a line the daily log cannot take counts in
// the daily log's own failure state. Called on the worker's thread.
//
// QueueingStore: the decoder's store. It puts the record into the queue
// (flushed to the disk when it returns) and wakes the worker; a record the
// queue refuses is logged whatever the log switch, with its values. Called
// on the decoding thread. The status counts the refused records.
#pragma once

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "quorin/clock.h"
#include "quorin/daily_log.h"
#include "quorin/record_store.h"
#include "quorin/switched_log.h"
#include "record_queue.h"
#include "store_worker.h"

namespace quorin {

class StoreLog final : public LogSink {
 public:
  StoreLog(LogSink& log, bool logOn) : log_(log), logOn_(logOn) {}
  void SetWorker(StoreWorker* worker) { worker_ = worker; }
  void WriteLog(std::string_view text) override {
    if (worker_ != nullptr) {
      worker_->NoteStoreLine(text);
    }
    if (logOn_) {
      // Through the daily log's own failure state, which every other part
      // shares: an outage is reported once, not once more for the stores.
      SwitchedLog(log_, true).WriteAlways(text);
    }
  }

 private:
  LogSink& log_;
  bool logOn_;
  StoreWorker* worker_ = nullptr;
};

class QueueingStore final : public RecordStore {
 public:
  QueueingStore(RecordQueue& queue, StoreWorker& worker, LogSink& log, const Clock& clock)
      : queue_(queue), worker_(worker), log_(log), clock_(clock) {}

  bool StoreRecord(const OutputRecord& record) override {
    std::string why;
    switch (queue_.Add(record, clock_.Now(), why)) {
      case RecordQueue::AddResult::Added:
        worker_.RecordAdded();
        return true;
      case RecordQueue::AddResult::Full:
        Refused("Vrsta je polna, zapis zavrnjen: " + why + "; vrednosti: " + record.valueList);
        return false;
      case RecordQueue::AddResult::Failed:
        Refused("Zapis v vrsto ni uspel, zapis zavrnjen: " + why +
                "; vrednosti: " + record.valueList);
        return false;
    }
    return false;
  }

 private:
  void Refused(const std::string& line) {
    worker_.RecordRefused(line);
    try {
      log_.WriteLog(line);
    } catch (const std::exception&) {
      std::cerr << "quorinservice: " << line << '\n';
    }
  }

  RecordQueue& queue_;
  StoreWorker& worker_;
  LogSink& log_;
  const Clock& clock_;
};

}  // namespace quorin
