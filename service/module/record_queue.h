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
// aside (the record went to a file of its own for the operator). Every
// change is one appended entry, flushed to the disk before the call
// returns; a record is therefore either wholly in the queue or not at all.
//
// Opening reads the file through: the first entry that is torn or damaged
// (short, a wrong magic, length or checksum) and everything after it are
// cut off; the bytes cut off are kept in a file "odrezano_*.bin" beside the
// queue. The records that are not delivered wait in order, oldest first.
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
// One process at a time: the folder's lock file is held while the queue is
// open. Thread-safe: Add may run on a reading thread while the store's
// worker takes the head and removes it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorin/clock.h"
#include "quorin/file_system.h"
#include "quorin/output_record.h"
#include "quorin/record_store.h"

namespace quorin {

class QueueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  static constexpr std::uint32_t kMaxPayload = 1 << 20;

  // What the opening found.
  struct OpenReport {
    std::uint64_t waiting = 0;      // records waiting
    std::uint64_t cutBytes = 0;     // bytes cut off a torn or damaged tail
    std::filesystem::path cutCopy;  // where they were kept (when cutBytes > 0)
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

  const OpenReport& Opened() const { return opened_; }
  const std::string& Id() const { return id_; }
  const std::filesystem::path& Folder() const { return folder_; }

  enum class AddResult { Added, Full, Failed };
  // Appends the record and flushes it to the disk. On Full or Failed the
  // queue is unchanged and `why` tells the reason.
  AddResult Add(const OutputRecord& record, const LocalDateTime& queuedAt, std::string& why);

  std::uint64_t Size() const;
  std::optional<LocalDateTime> OldestQueuedAt() const;
  // The oldest waiting record, read back from the file; QueueError when it
  // cannot be read.
  std::optional<QueuedRecord> Head() const;

  // A note for the head entry `number` (flushed before it returns).
  void Note(std::uint64_t number, std::string_view note);
  // The head's last attempt failed for certain: its note no longer holds.
  void ClearNote(std::uint64_t number);
  // The head entry `number` is stored: it leaves the queue.
  void Remove(std::uint64_t number);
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

  void Load();
  void StartNew();
  void CutTail(std::uint64_t at, std::uint64_t fileSize);
  void OpenFile();
  void Sync(WritableFile& file) const;
  void AppendEntry(std::uint8_t type, std::uint64_t number, std::string_view payload);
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

  mutable std::mutex mutex_;           // guards everything below
  std::unique_ptr<WritableFile> out_;  // the queue file, open for appending
  std::unique_ptr<ReadableFile> in_;   // the same file, for reading records back
  std::uint64_t fileSize_ = 0;
  std::uint64_t liveBytes_ = 0;  // bytes of the live record entries
  std::string id_;
  std::uint64_t nextNumber_ = 1;
  std::deque<Live> live_;
  OpenReport opened_;
};

}  // namespace quorin
