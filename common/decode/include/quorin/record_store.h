// RecordStore: where a decoded record goes (a workbook, a database table).
//
// StoreRecord is called on the decoding thread, one record at a time, after
// the record is complete. It logs its own lines, and returns whether the
// record was stored, so that a caller may keep what was not. It should not
// throw for a record that merely failed to store; a throw is treated as a
// failure by the caller.
//
// The service puts a durable queue between the decoder and its store; the
// queue's worker thread then calls StoreQueued and FindDelivery, one call
// at a time. They let a store close the window between its own success and
// the queue's update: a crash there must not store a record twice nor drop
// it. A store either leaves a note in the queue right before its point of
// no return (CommitNotes, flushed before Note returns) and reads it back
// after a restart, or keeps a mark of the delivered entry beside the data
// itself, in the same transaction.
//
// Groups: the worker hands every record waiting at the queue's head (a
// bounded group) to StoreQueuedGroup, which stores as many of them at once
// as the store can (one journalled append, one transaction) and tells how
// many, from the first, it stored. The queue then marks those delivered
// under one flush and calls Delivered. After a restart FindGroupDelivery
// tells for how many entries from the head its answer holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/output_record.h"

namespace quorin {

// The queue entry a record came from: the queue's own identity (new for
// every new queue file) and the entry's number, which grows by one for
// every record the queue takes.
struct QueuedEntry {
  std::string queueId;
  std::uint64_t number = 0;
};

// Lets a store record a short note with the entry it is storing; the note is
// on the disk when Note returns (it throws when it cannot be written, and
// the store must then not go on with the record).
class CommitNotes {
 public:
  virtual ~CommitNotes() = default;
  virtual void Note(std::string_view note) = 0;
};

enum class StoreOutcome {
  Stored,     // the record is stored
  Failed,     // the record is certainly not stored
  Uncertain,  // it may be stored: ask FindDelivery before trying again
  Rejected,   // refused for what the record holds: it would fail every time
};

enum class Delivery {
  Stored,     // the entry's record is already stored
  NotStored,  // it certainly is not: store it
  Unknown,    // it cannot be told: the record goes to the operator
  TryLater,   // the store cannot be asked now (server down): ask again later
};

// One record of a group taken from the queue's head, oldest first; the
// entries' numbers follow one another.
struct QueuedItem {
  const OutputRecord* record = nullptr;
  QueuedEntry entry;
};

// What StoreQueuedGroup did: the first `stored` records of the group are
// stored; when that is fewer than the group, `next` is the outcome of the
// record right after them (Stored never).
struct GroupOutcome {
  std::size_t stored = 0;
  StoreOutcome next = StoreOutcome::Failed;
  // The store itself tells, exactly, that these records are stored (a
  // journal that stays beside the data, a mark in the same transaction)
  // until its next StoreQueuedGroup: the queue's delivery then needs no
  // flush of its own, so long as it is on the disk before that next call.
  bool markMayWait = false;
};

// FindGroupDelivery's answer: `delivery` holds for every entry from the
// head through entry number `through`.
struct GroupDelivery {
  Delivery delivery = Delivery::NotStored;
  std::uint64_t through = 0;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  virtual bool StoreRecord(const OutputRecord& record) = 0;

  // Stores a record taken from the queue. By default the store leaves an
  // empty note right before it starts, so that a crash during the store is
  // told after the restart (as Unknown) instead of guessed.
  virtual StoreOutcome StoreQueued(const OutputRecord& record, const QueuedEntry& entry,
                                   CommitNotes& notes) {
    (void)entry;
    notes.Note({});
    return StoreRecord(record) ? StoreOutcome::Stored : StoreOutcome::Failed;
  }

  // Whether the entry's record was already stored: asked for the queue's
  // head after a restart (with the last note left for it, if any) and after
  // an Uncertain outcome.
  virtual Delivery FindDelivery(const OutputRecord& record, const QueuedEntry& entry,
                                const std::optional<std::string>& note) {
    (void)record;
    (void)entry;
    return note ? Delivery::Unknown : Delivery::NotStored;
  }

  // Stores the group (at least one record) in order. `notes` are the
  // group's first entry's. By default the first record alone, by
  // StoreQueued.
  virtual GroupOutcome StoreQueuedGroup(const std::vector<QueuedItem>& group, CommitNotes& notes) {
    const StoreOutcome outcome = StoreQueued(*group.front().record, group.front().entry, notes);
    return outcome == StoreOutcome::Stored ? GroupOutcome{1, StoreOutcome::Stored}
                                           : GroupOutcome{0, outcome};
  }

  // The queue has marked delivered the records the last StoreQueuedGroup
  // stored (on the disk, or with markMayWait written to be flushed before
  // the next StoreQueuedGroup). Not called when that mark failed; the next
  // call of any kind then comes first.
  virtual void Delivered() {}

  // FindDelivery for the head of a queue whose records may have been
  // stored in groups. By default the answer is the head's alone.
  virtual GroupDelivery FindGroupDelivery(const OutputRecord& record, const QueuedEntry& entry,
                                          const std::optional<std::string>& note) {
    return {FindDelivery(record, entry, note), entry.number};
  }
};

}  // namespace quorin
