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
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
};

}  // namespace quorin
