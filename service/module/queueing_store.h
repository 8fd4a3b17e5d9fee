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
// queue refuses is logged whatever the log switch, with its values. While
// the queue cannot be opened, records are held in memory (at most kMaxHeld)
// and go into the queue, in order, once it opens; they are never stored
// past it. StoreRecord on the decoding thread, Attach on the service
// thread. The status counts the refused records.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // Records held in memory at most while the queue cannot be opened.
  static constexpr std::size_t kMaxHeld = 10000;

  QueueingStore(LogSink& log, const Clock& clock) : log_(log), clock_(clock) {}

  // The queue is open: the records held meanwhile go into it, in order, and
  // every later record goes straight there. Returns how many went in.
  // Service thread.
  std::size_t Attach(RecordQueue& queue, StoreWorker& worker) {
    std::lock_guard hold(mutex_);
    std::vector<RecordQueue::Addition> additions(held_.size());
    for (std::size_t i = 0; i < held_.size(); ++i) {
      additions[i].record = &held_[i].record;
      additions[i].queuedAt = held_[i].queuedAt;
    }
    queue.AddAll(additions);
    std::size_t added = 0;
    for (std::size_t i = 0; i < additions.size(); ++i) {
      if (additions[i].result == RecordQueue::AddResult::Added) {
        ++added;
      } else {
        Refused(&worker, "Zapis iz pomnilnika v vrsto ni uspel, zapis zavrnjen: " +
                             additions[i].why + "; vrednosti: " + held_[i].record.valueList);
      }
    }
    held_.clear();
    queue_ = &queue;
    worker_ = &worker;
    if (added > 0) {
      worker.RecordAdded();
    }
    return added;
  }

  // Records handed in between BeginGroup and EndGroup go into the queue
  // together, under one flush, at EndGroup (StoreRecord takes them for the
  // group and says true). EndGroup says, for each of them in order, whether
  // it went in. Decoding thread.
  void BeginGroup() {
    std::lock_guard hold(mutex_);
    grouping_ = true;
  }
  std::vector<bool> EndGroup() {
    std::lock_guard hold(mutex_);
    grouping_ = false;
    std::vector<bool> kept(group_.size(), false);
    if (group_.empty()) {
      return kept;
    }
    std::vector<RecordQueue::Addition> additions(group_.size());
    for (std::size_t i = 0; i < group_.size(); ++i) {
      additions[i].record = &group_[i].record;
      additions[i].queuedAt = group_[i].queuedAt;
    }
    queue_->AddAll(additions);
    bool any = false;
    for (std::size_t i = 0; i < additions.size(); ++i) {
      kept[i] = additions[i].result == RecordQueue::AddResult::Added;
      any = any || kept[i];
      if (!kept[i]) {
        Refused(worker_, std::string(additions[i].result == RecordQueue::AddResult::Full
                                         ? "Vrsta je polna, zapis zavrnjen: "
                                         : "Zapis v vrsto ni uspel, zapis zavrnjen: ") +
                             additions[i].why + "; vrednosti: " + group_[i].record.valueList);
      }
    }
    group_.clear();
    if (any) {
      worker_->RecordAdded();
    }
    return kept;
  }

  std::size_t Held() const {
    std::lock_guard hold(mutex_);
    return held_.size();
  }

  // True once the record is in the queue on the disk (then the scale may be
  // answered). Without the queue the record is held in memory until the
  // queue opens, and false says it is not yet safe.
  bool StoreRecord(const OutputRecord& record) override {
    std::lock_guard hold(mutex_);
    if (queue_ == nullptr) {
      if (held_.size() >= kMaxHeld) {
        Refused(nullptr,
                "Vrsta ni na voljo in v pomnilniku ni več prostora, zapis zavrnjen;"
                " vrednosti: " +
                    record.valueList);
        return false;
      }
      held_.push_back(HeldRecord{record, clock_.Now()});
      Say("Vrsta ni na voljo, zapis čaka v pomnilniku (" + std::to_string(held_.size()) +
          "); vrednosti: " + record.valueList);
      return false;
    }
    if (grouping_) {
      group_.push_back(HeldRecord{record, clock_.Now()});
      return true;  // EndGroup tells
    }
    std::string why;
    switch (queue_->Add(record, clock_.Now(), why)) {
      case RecordQueue::AddResult::Added:
        worker_->RecordAdded();
        return true;
      case RecordQueue::AddResult::Full:
        Refused(worker_,
                "Vrsta je polna, zapis zavrnjen: " + why + "; vrednosti: " + record.valueList);
        return false;
      case RecordQueue::AddResult::Failed:
        Refused(worker_, "Zapis v vrsto ni uspel, zapis zavrnjen: " + why +
                             "; vrednosti: " + record.valueList);
        return false;
    }
    return false;
  }

 private:
  struct HeldRecord {
    OutputRecord record;
    LocalDateTime queuedAt;
  };

  void Refused(StoreWorker* worker, const std::string& line) {
    if (worker != nullptr) {
      worker->RecordRefused(line);
    }
    Say(line);
  }
  void Say(const std::string& line) {
    try {
      log_.WriteLog(line);
    } catch (const std::exception&) {
      std::cerr << "quorinservice: " << line << '\n';
    }
  }

  LogSink& log_;
  const Clock& clock_;
  mutable std::mutex mutex_;  // guards everything below
  RecordQueue* queue_ = nullptr;
  StoreWorker* worker_ = nullptr;
  std::deque<HeldRecord> held_;  // while there is no queue, oldest first
  bool grouping_ = false;
  std::vector<HeldRecord> group_;  // taken for the group, not yet in the queue
};

}  // namespace quorin
