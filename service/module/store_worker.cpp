#include "store_worker.h"

#include <algorithm>
#include <exception>

#include "free_memory.h"
#include "quorin/switched_log.h"
#include "quorin/thread_component.h"

namespace quorin {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Writes the queue's notes for the entry being stored.
class EntryNotes final : public CommitNotes {
 public:
  EntryNotes(RecordQueue& queue, std::uint64_t number) : queue_(queue), number_(number) {}
  void Note(std::string_view note) override { queue_.Note(number_, note); }

 private:
  RecordQueue& queue_;
  std::uint64_t number_;
};

class WritingGuard {
 public:
  explicit WritingGuard(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~WritingGuard() { flag_.store(false); }
  WritingGuard(const WritingGuard&) = delete;
  WritingGuard& operator=(const WritingGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

StoreWorker::StoreWorker(RecordQueue& queue, RecordStore& store, LogSink& log, bool logOn,
                         const Clock& clock, std::atomic<bool>& writingRecord,
                         StoreRetryTiming timing)
    : queue_(queue),
      store_(store),
      log_(log),
      logOn_(logOn),
      clock_(clock),
      writingRecord_(writingRecord),
      timing_(timing) {}

StoreWorker::~StoreWorker() {
  Stop();
}

void StoreWorker::Start() {
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
}

void StoreWorker::RequestStop() {
  thread_.request_stop();
}

void StoreWorker::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void StoreWorker::Log(const std::string& line, bool always) {
  if (!logOn_ && !always) {
    return;
  }
  // A log that cannot be written must not stop the stores; its outage is
  // reported once, in the log's own failure state.
  SwitchedLog(log_, true).WriteAlways(line);
}

void StoreWorker::RecordAdded() {
  {
    std::lock_guard hold(mutex_);
    const auto now = SteadyClock::now();
    // While the store fails the back-off paces the attempts; a record that
    // comes after a pause in the weighings is tried at once (the store may
    // well be back by now).
    if (state_.failing && now - lastArrival_ >= timing_.pause) {
      due_ = now;
    }
    lastArrival_ = now;
  }
  wake_.notify_all();
}

void StoreWorker::NoteStoreLine(std::string_view line) {
  std::lock_guard hold(mutex_);
  attemptLine_ = std::string(line);
}

void StoreWorker::RecordRefused(std::string_view line) {
  std::lock_guard hold(mutex_);
  ++state_.refusedSinceStart;
  state_.lastRefusedAt = clock_.Now();
  state_.lastError = std::string(line);
  state_.lastErrorAt = state_.lastRefusedAt;
}

StoreWorkerState StoreWorker::Snapshot() const {
  std::lock_guard hold(mutex_);
  StoreWorkerState state = state_;
  if (attemptBegan_) {
    state.attemptFor =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - *attemptBegan_);
  }
  return state;
}

void StoreWorker::CountSetAside() {
  std::lock_guard hold(mutex_);
  ++state_.setAsideSinceStart;
  state_.lastSetAsideAt = clock_.Now();
}

bool StoreWorker::WaitSettled(std::chrono::milliseconds timeout) {
  std::unique_lock hold(mutex_);
  const std::uint64_t failuresBefore = failures_;
  settled_.wait_for(hold, timeout, [&] {
    return (queue_.Size() == 0 || failures_ != failuresBefore) && !writingRecord_.load();
  });
  return queue_.Size() == 0;
}

void StoreWorker::Run(const std::stop_token& stop) {
  NameCurrentThread("shranjevanje");
  // What the last run left: counted when the queue was opened, since a
  // record may have been queued before this thread first runs.
  const std::uint64_t waiting = queue_.Opened().waiting;
  if (waiting > 0) {
    Log("Vrsta: ob zagonu čaka zapisov: " + std::to_string(waiting));
  }
  while (!stop.stop_requested()) {
    {
      std::unique_lock hold(mutex_);
      // Sleeps until there is a record and its attempt is due; a new record
      // and the stop wake it.
      while (!stop.stop_requested()) {
        if (queue_.Size() > 0) {
          const auto now = SteadyClock::now();
          if (now >= due_) {
            break;
          }
          const auto until = due_;
          wake_.wait_until(hold, stop, until, [&] { return SteadyClock::now() >= due_; });
          continue;
        }
        settled_.notify_all();
        if (storedSinceTrim_ >= kTrimAfter) {
          // A backlog drained: the memory its records took goes back.
          storedSinceTrim_ = 0;
          hold.unlock();
          GiveBackFreeMemory();
          hold.lock();
          continue;
        }
        wake_.wait(hold, stop, [&] { return queue_.Size() > 0; });
      }
    }
    if (stop.stop_requested()) {
      break;
    }
    std::vector<QueuedRecord> group;
    try {
      group = queue_.HeadGroup(kMaxGroup);
    } catch (const std::exception& e) {
      Failed(std::string("Vrsta: ") + e.what());
      continue;
    }
    if (!group.empty()) {
      StoreGroup(group);  // writingRecord is clear again when it returns
      std::lock_guard hold(mutex_);
      settled_.notify_all();
    }
  }
  std::lock_guard hold(mutex_);
  settled_.notify_all();
}

void StoreWorker::StoreGroup(const std::vector<QueuedRecord>& group) {
  const QueuedRecord& head = group.front();
  {
    std::lock_guard hold(mutex_);
    attemptLine_.clear();
    attemptBegan_ = SteadyClock::now();
    state_.attemptSince = clock_.Now();
  }
  // The attempt ends on every way out of here.
  const struct AttemptEnd {
    StoreWorker& worker;
    ~AttemptEnd() {
      std::lock_guard hold(worker.mutex_);
      worker.attemptBegan_.reset();
      worker.state_.attemptSince.reset();
    }
  } attemptEnd{*this};
  const WritingGuard writing(writingRecord_);
  try {
    bool ask = false;
    {
      std::lock_guard hold(mutex_);
      ask = askDelivery_;
    }
    if (ask && AskAboutHead(head)) {
      return;
    }
    std::vector<QueuedItem> items(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
      items[i] = QueuedItem{&group[i].record, QueuedEntry{queue_.Id(), group[i].number}};
    }
    EntryNotes notes(queue_, head.number);
    // The delivery of the group before is on the disk before the store
    // writes over what tells it (markMayWait).
    queue_.FlushPending();
    const GroupOutcome outcome = store_.StoreQueuedGroup(items, notes);
    const std::size_t stored = std::min(outcome.stored, group.size());
    if (stored > 0) {
      const QueuedRecord& last = group[stored - 1];
      try {
        queue_.RemoveThrough(last.number, !outcome.markMayWait);
      } catch (const std::exception& e) {
        // Stored, but the queue does not know it yet: the store's journal
        // or mark (or the note) tells it at the next try, never a second
        // copy.
        {
          std::lock_guard hold(mutex_);
          askDelivery_ = true;
        }
        Log(std::string("Vrsta: ") + e.what(), true);
        Failed(std::string("Vrsta: ") + e.what());
        return;
      }
      store_.Delivered();
      Succeeded(last, stored);
    }
    if (stored < group.size()) {
      NotStored(group[stored], outcome.next, stored == 0);
    }
  } catch (const std::exception& e) {
    // A store that throws has failed (RecordStore's contract); a queue that
    // cannot be written leaves the head as it was, to be asked about.
    try {
      queue_.ClearNote(head.number);
    } catch (const std::exception&) {
      std::lock_guard hold(mutex_);
      askDelivery_ = true;
    }
    Log(e.what());
    Failed(e.what());
  }
}

bool StoreWorker::AskAboutHead(const QueuedRecord& head) {
  const QueuedEntry entry{queue_.Id(), head.number};
  const GroupDelivery found = store_.FindGroupDelivery(head.record, entry, head.note);
  const std::uint64_t through = std::max(found.through, head.number);
  switch (found.delivery) {
    case Delivery::Stored: {
      Log(through == head.number ? "Vrsta: zapis " + std::to_string(head.number) + " je že shranjen"
                                 : "Vrsta: zapisi od " + std::to_string(head.number) + " do " +
                                       std::to_string(through) + " so že shranjeni");
      const std::uint64_t before = queue_.Size();
      queue_.RemoveThrough(through);
      Succeeded(head, before - queue_.Size());
      return true;
    }
    case Delivery::Unknown: {
      // Every record the answer covers goes to the operator, each to a
      // file of its own.
      for (auto at = queue_.Head(); at && at->number <= through; at = queue_.Head()) {
        const auto file = queue_.SetAside(
            at->number, "ni mogoče ugotoviti, ali je bil zapis pred prekinitvijo že shranjen");
        CountSetAside();
        Log("Vrsta: ni mogoče ugotoviti, ali je zapis " + std::to_string(at->number) +
                " že shranjen; ne shranjujem ga še enkrat, prepisan je v " + file.string(),
            true);
      }
      std::lock_guard hold(mutex_);
      askDelivery_ = true;  // the next head is asked about afresh
      return true;
    }
    case Delivery::TryLater:
      Failed("");
      return true;
    case Delivery::NotStored:
      break;
  }
  std::lock_guard hold(mutex_);
  askDelivery_ = false;
  return false;
}

void StoreWorker::NotStored(const QueuedRecord& record, StoreOutcome outcome, bool first) {
  switch (outcome) {
    case StoreOutcome::Stored:
      return;
    case StoreOutcome::Failed:
      if (first) {
        queue_.ClearNote(record.number);
        Failed("");
      }
      // After records that were stored, the rest are tried again at once;
      // their own attempt reports a failure that lasts.
      return;
    case StoreOutcome::Rejected: {
      // Records behind it must not wait for ever on a record that no
      // attempt will store: it goes to the operator instead.
      const auto file = queue_.SetAside(record.number, "shramba je zapis zavrnila");
      CountSetAside();
      Log("Vrsta: shramba je zapis " + std::to_string(record.number) + " zavrnila; prepisan je v " +
              file.string(),
          true);
      return;
    }
    case StoreOutcome::Uncertain: {
      std::lock_guard hold(mutex_);
      askDelivery_ = true;
    }
      Failed("");
      return;
  }
}

void StoreWorker::Succeeded(const QueuedRecord& last, std::uint64_t count) {
  std::string line;
  {
    std::lock_guard hold(mutex_);
    state_.storedSinceStart += count;
    storedSinceTrim_ += count;
    state_.lastStoredAt = clock_.Now();
    state_.lastStoredTime = last.queuedAt;
    state_.failing = false;
    delay_ = std::chrono::milliseconds(0);
    due_ = SteadyClock::now();
    if (recovering_) {
      storedFromQueue_ += count;
      if (queue_.Size() == 0) {
        line = "Shranjevanje spet deluje, iz vrste shranjenih zapisov: " +
               std::to_string(storedFromQueue_);
        recovering_ = false;
        storedFromQueue_ = 0;
      }
    }
  }
  if (!line.empty()) {
    Log(line);
  }
  settled_.notify_all();
}

void StoreWorker::Failed(const std::string& why) {
  std::string line;
  {
    std::lock_guard hold(mutex_);
    ++failures_;
    state_.lastError = !why.empty()            ? why
                       : !attemptLine_.empty() ? attemptLine_
                                               : std::string("shranjevanje ni uspelo");
    state_.lastErrorAt = clock_.Now();
    if (!state_.failing) {
      state_.failing = true;
      if (!recovering_) {
        recovering_ = true;
        storedFromQueue_ = 0;
        line = "Shranjevanje ne uspe, zapisi čakajo v vrsti: " + std::to_string(queue_.Size());
      }
      delay_ = timing_.first;
    } else {
      delay_ = std::min(delay_ * 2, timing_.longest);
    }
    due_ = SteadyClock::now() + delay_;
  }
  if (!line.empty()) {
    Log(line);
  }
  settled_.notify_all();
}

}  // namespace quorin
