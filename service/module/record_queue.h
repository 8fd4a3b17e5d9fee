// RecordQueue: the service's durable queue of prepared records that are not
// stored yet, in one file (vrsta.dat) of a folder of its own.
//
// The file is a sequence of entries, each framed as
//   magic "QVR1" | type (1 byte) | payload length (u32) | entry number (u64)
//   | payload | CRC-32 of type, length, number and payload
// (integers little-endian). Types: the base (first entry: the queue's
// identity and the next entry number), a record (the whole prepared record
// with the time it was queued), a note a store left before storing the
// record (see CommitNotes), a delivery (the record is stored) and a setting
// aside (the record went to a file of its own for the operator), and a gap
// (the numbers before it were lost to damage, see below). Every
// change is one appended entry, flushed to the disk before the call
// returns; a record is therefore either wholly in the queue or not at all.
// The one exception is a delivery whose store tells on its own that the
// records are stored (RemoveThrough with flush off): it is written but not
// flushed, and reaches the disk with the queue's next flush (the next
// record added, usually) or FlushPending, which the store worker calls
// before the store's next group. Until then a power cut may bring the
// records back as waiting, and the store is asked about them (record_store.h).
//
// Opening reads the file through. Where an entry is torn or damaged (short,
// a wrong magic, length or checksum, or one that does not fit the entries
// before it), the reading goes on at the next entry whose magic and checksum
// hold and that fits; the bytes in between are skipped, and so are the
// records whose entries they held (the entry numbers tell how many). When
// the skipped bytes were exactly one record's entry nothing else is in
// doubt; otherwise they may have held the head's delivery, so the head gets
// a note and its store tells whether it is stored (FindDelivery). A damaged
// end with no whole entry after it is cut off. The bytes skipped or cut off
// are kept in a file "odrezano_*.bin" beside the queue, and a file with
// skipped bytes is written again without them. The records that are not
// delivered wait in order, oldest first.
// Delivered entries are dropped by rewriting the file (beside it, then
// renamed over it) once they make up most of it, and when the queue runs
// empty.
//
// Bounds: a record is refused (Full) when the queue holds maxRecords
// records or maxBytes bytes of records, or when the disk would keep less
// than keepFree bytes free; the queue never fills the disk.
//
// Durability (file_system.h): the folder is created durably, the file is
// kept open and each entry flushed before the call returns (no reopening
// per record), the file that replaces it on a rewrite is flushed and put in
// its place with its folder flushed, and the files set aside or cut off are
// flushed with their folder entry before the queue changes.
//
// Grouped flushes: every change (a record added, a note, a delivery) waits
// in line for the file; whichever caller finds the file free writes every
// change waiting at that moment in one append and one flush, and each of
// them returns once that flush has returned. So changes that arrive while a
// flush is under way share the next one. An entry's effect on the queue
// counts only after its flush; a flush that fails takes its whole group
// back (the file is cut back to the last flushed length) and each caller
// in it gets the failure.
//
// A queue whose folder or file is removed while it runs (an operator
// cleaning up) is made again at once, before the next change is written and
// on CheckPresent, from the records it holds (the open file still reads
// them); a notice says so.
//
// One process at a time: the folder's lock file is held while the queue is
// open; a second opening of the same folder, by this process or another,
// fails with QueueInUse. Thread-safe: Add may run on a reading thread while
// the store's worker takes the head and removes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"

namespace quorin {

class QueueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The queue's lock is held by another live opening (another service in the
// same folder).
class QueueInUse : public QueueError {
 public:
  using QueueError::QueueError;
};

struct QueueLimits {
  std::uint64_t maxRecords = 1'000'000;
  std::uint64_t maxBytes = std::uint64_t{1} << 30;   // 1 GiB of record entries
  std::uint64_t keepFree = std::uint64_t{64} << 20;  // bytes the disk keeps free
  bool sync = true;  // flush every change to the disk (off only in tests)
};

struct QueuedRecord {
  std::uint64_t number = 0;
  LocalDateTime queuedAt;
  OutputRecord record;
  std::optional<std::string> note;  // the last note left for this entry
};

// The record's bytes in the queue file, and back. Decode throws QueueError.
std::string EncodeRecord(const OutputRecord& record, const LocalDateTime& queuedAt);
void DecodeRecord(std::string_view payload, OutputRecord& record, LocalDateTime& queuedAt);

class RecordQueue {
 public:
  static constexpr const char* kFileName = "vrsta.dat";
  // Held while the queue is open (one process at a time).
  static constexpr const char* kLockFileName = "vrsta.lock";
  static constexpr std::uint32_t kMaxPayload = 1 << 20;

  // What the opening found.
  struct OpenReport {
    std::uint64_t waiting = 0;          // records waiting
    std::uint64_t cutBytes = 0;         // bytes cut off a torn or damaged tail
    std::filesystem::path cutCopy;      // where they were kept (when cutBytes > 0)
    std::uint64_t skippedBytes = 0;     // damaged bytes skipped before whole entries
    std::uint64_t skippedRecords = 0;   // records whose entries they held
    std::uint64_t keptAfterSkip = 0;    // records waiting behind the first skip
    std::filesystem::path skippedCopy;  // where they were kept (when skippedBytes > 0)
  };

  // Opens the queue in `folder` (created when missing) or starts a new one.
  // QueueError when the folder or the file cannot be used, or another
  // process has the queue open.
  // Every file of the queue goes through `files`, which must outlive it.
  RecordQueue(FileSystem& files, std::filesystem::path folder, const Clock& clock,
              QueueLimits limits = {});
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // One whole entry as the opening reads it (queue_entry.h).
  struct Entry;

  const OpenReport& Opened() const { return opened_; }
  const std::string& Id() const { return id_; }
  const std::filesystem::path& Folder() const { return folder_; }

  enum class AddResult { Added, Full, Failed };
  // Appends the record and flushes it to the disk. On Full or Failed the
  // queue is unchanged and `why` tells the reason.
  AddResult Add(const OutputRecord& record, const LocalDateTime& queuedAt, std::string& why);

  // Several records under one flush, in order; each gets its own result.
  struct Addition {
    const OutputRecord* record = nullptr;
    LocalDateTime queuedAt;
    AddResult result = AddResult::Failed;
    std::string why;
  };
  void AddAll(std::vector<Addition>& additions);

  // Makes the folder and the file again when they were removed (nothing
  // otherwise). Never waits for a group being written: its writer looks
  // first. QueueError when that fails.
  void CheckPresent();
  // Receives the queue's notices (the folder made again); called on the
  // thread that made the change, never under a lock a caller holds. Set
  // before the queue is shared.
  void SetNotices(std::function<void(const std::string&)> notices) {
    notices_ = std::move(notices);
  }

  std::uint64_t Size() const;
  std::optional<LocalDateTime> OldestQueuedAt() const;
  // The oldest waiting record, read back from the file; QueueError when it
  // cannot be read.
  std::optional<QueuedRecord> Head() const;
  // Up to `most` records from the head, oldest first (the head's note with
  // it), read back from the file in as few reads as they allow; QueueError
  // when they cannot be read.
  std::vector<QueuedRecord> HeadGroup(std::size_t most) const;

  // A note for the head entry `number` (flushed before it returns).
  void Note(std::uint64_t number, std::string_view note);
  // The head's last attempt failed for certain: its note no longer holds.
  void ClearNote(std::uint64_t number);
  // The head entry `number` is stored: it leaves the queue.
  void Remove(std::uint64_t number);
  // The entries from the head through `last` are stored: they leave the
  // queue together, under one flush (a group's delivery). With `flush`
  // off the delivery is written and counts at once, but waits for the
  // queue's next flush to reach the disk.
  void RemoveThrough(std::uint64_t last, bool flush = true);
  // Flushes what was written without a flush since the last one (nothing
  // when all is on the disk). QueueError when the flush fails.
  void FlushPending();
  // The head entry `number` cannot be told stored or not: its record is
  // written to a file of its own in the queue's folder (returned) and it
  // leaves the queue.
  std::filesystem::path SetAside(std::uint64_t number, std::string_view reason);

 private:
  struct Live {
    std::uint64_t number;
    std::uint64_t offset;  // of the entry in the file
    std::uint32_t length;  // payload length
    LocalDateTime queuedAt;
    std::optional<std::string> note;
  };

  // One change waiting in line for the file (see Commit).
  struct Change {
    std::uint8_t type = 0;
    std::uint64_t number = 0;  // a record's is given when it is written
    std::string payload;
    LocalDateTime queuedAt;  // records
    bool lazy = false;       // needs no flush of its own
    bool done = false;
    std::string error;  // when done: empty once written and flushed
  };

  bool Fits(const Entry& entry, std::uint64_t at, bool afterDamage, bool& haveBase);
  void Load();
  void StartNew();
  std::filesystem::path KeepAside(std::string_view bytes);
  void CutTail(std::uint64_t at, std::uint64_t fileSize);
  void OpenFile();
  void Sync(WritableFile& file) const;
  // Puts `changes` in line and returns once each is done; the caller that
  // finds the file free writes and flushes the whole line (the group).
  void Commit(std::unique_lock<std::mutex>& hold, const std::vector<Change*>& changes);
  void WriteGroup(std::unique_lock<std::mutex>& hold);
  void Apply(const Change& change);
  // The file free for this caller alone (its writes, rewrites, remaking).
  void Lead(std::unique_lock<std::mutex>& hold);
  void Unlead();
  // Makes the folder and file again when gone; true when it did.
  bool RemakeIfGone();
  void CommitOne(std::uint8_t type, std::uint64_t number, std::string_view payload);
  void Finish(std::uint64_t number, std::uint8_t type);
  void CompactIfWorthIt();
  void Rewrite();
  std::string ReadPayload(const Live& live) const;

  FileSystem& files_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
  const Clock& clock_;
  QueueLimits limits_;
  std::unique_ptr<HeldLock> lock_;

  std::function<void(const std::string&)> notices_;

  mutable std::mutex mutex_;       // guards everything below
  std::condition_variable turn_;   // a group was written, or the file is free
  bool leading_ = false;           // a caller has the file (out_, in_, fileSize_ writes)
  std::deque<Change*> line_;       // changes waiting for the next group
  std::uint64_t lineRecords_ = 0;  // records in line_
  std::uint64_t lineBytes_ = 0;    // their entries' bytes
  std::vector<std::string> pendingNotices_;
  std::unique_ptr<WritableFile> out_;  // the queue file, open for appending
  std::unique_ptr<ReadableFile> in_;   // the same file, for reading records back
  std::uint64_t fileSize_ = 0;
  bool unflushed_ = false;       // written since the last flush
  std::uint64_t liveBytes_ = 0;  // bytes of the live record entries
  std::string id_;
  std::uint64_t nextNumber_ = 1;
  std::deque<Live> live_;
  OpenReport opened_;
};

}  // namespace quorin
