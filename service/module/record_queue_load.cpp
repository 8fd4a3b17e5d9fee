// Opening the queue: reading the file through, past damage, and keeping
// the bytes skipped or cut off beside it (record_queue.h).
#include <algorithm>
#include <string>

#include "queue_entry.h"
#include "record_queue.h"

namespace quorin {

using namespace queue_format;

namespace {

std::string Stamp(const LocalDateTime& at) {
  return FormatDateTime(at, "yyyy_mm_dd_hhnnss");
}

}  // namespace

// Whether `entry`, whole, fits the queue as read so far; when it does, its
// effect is applied. After skipped bytes a record may come with a later
// number (the records between were in the skipped bytes), and a note or a
// delivery may name a later waiting record (the ones before it were
// delivered: deliveries go in order).
bool RecordQueue::Fits(const Entry& entry, std::uint64_t at, bool afterDamage, bool& haveBase) {
  if (!haveBase) {
    if (entry.type != kBase) {
      return false;
    }
    PayloadReader base(entry.payload);
    try {
      id_ = base.Text();
    } catch (const QueueError&) {
      return false;
    }
    nextNumber_ = entry.number;
    haveBase = true;
    return true;
  }
  if (entry.type == kRecord) {
    if (entry.number != nextNumber_ && !(afterDamage && entry.number > nextNumber_)) {
      return false;
    }
    Live live{entry.number, at, entry.length, {}, std::nullopt};
    try {
      OutputRecord record;
      DecodeRecord(entry.payload, record, live.queuedAt);
    } catch (const QueueError&) {
      return false;
    }
    opened_.skippedRecords += entry.number - nextNumber_;
    live_.push_back(std::move(live));
    liveBytes_ += kHeaderSize + entry.length + kTrailerSize;
    nextNumber_ = entry.number + 1;
    return true;
  }
  if (entry.type == kGap) {
    if (entry.number < nextNumber_) {
      return false;
    }
    nextNumber_ = entry.number;
    return true;
  }
  if (entry.type != kNote && entry.type != kNoteCleared && entry.type != kDelivered &&
      entry.type != kSetAside && entry.type != kDeliveredThrough) {
    return false;
  }
  std::uint64_t through = entry.number;
  if (entry.type == kDeliveredThrough) {
    try {
      through = PayloadReader(entry.payload).Number(8);
    } catch (const QueueError&) {
      return false;
    }
    if (through < entry.number || through >= nextNumber_) {
      return false;
    }
  }
  if (afterDamage) {
    const bool waiting = std::any_of(live_.begin(), live_.end(),
                                     [&](const Live& live) { return live.number == entry.number; });
    if (!waiting) {
      return false;
    }
    while (live_.front().number != entry.number) {
      liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
      live_.pop_front();
    }
  }
  if (live_.empty() || live_.front().number != entry.number) {
    return false;
  }
  if (entry.type == kNote) {
    live_.front().note = std::string(entry.payload);
  } else if (entry.type == kNoteCleared) {
    live_.front().note.reset();
  } else {
    // Delivered (through `through`) or set aside: off the queue.
    while (!live_.empty() && live_.front().number <= through) {
      liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
      live_.pop_front();
    }
  }
  return true;
}

void RecordQueue::Load() {
  std::string file;
  {
    const auto in = files_.OpenForReading(file_);
    file = in->ReadAll();
  }
  const std::string_view bytes(file);
  const std::uint64_t size = bytes.size();
  std::uint64_t at = 0;
  bool haveBase = false;
  std::string skipped;                  // the damaged bytes, for the operator
  std::optional<std::uint64_t> damage;  // where the damage being skipped began
  std::uint64_t numberAtDamage = 0;
  std::optional<std::uint64_t> firstAfterSkip;
  while (at < size) {
    const std::optional<Entry> entry = WholeEntryAt(bytes, at);
    if (entry && Fits(*entry, at, damage.has_value(), haveBase)) {
      if (damage) {
        const std::uint64_t span = at - *damage;
        skipped.append(bytes.substr(*damage, span));
        opened_.skippedBytes += span;
        // Exactly one record's entry, by its own header (the magic may be
        // what was damaged): nothing else can have been in it. Otherwise it
        // may have held the head's delivery, which its store must tell.
        const char* header = bytes.data() + *damage;
        const bool oneRecord = span >= kHeaderSize + kTrailerSize &&
                               static_cast<std::uint8_t>(header[4]) == kRecord &&
                               GetLittle(header + 5, 4) + kHeaderSize + kTrailerSize == span &&
                               GetLittle(header + 9, 8) == numberAtDamage;
        if (!oneRecord && entry->type == kRecord && !live_.empty() &&
            live_.front().number < numberAtDamage && !live_.front().note) {
          live_.front().note = std::string();
        }
        if (!firstAfterSkip && entry->type == kRecord) {
          firstAfterSkip = entry->number;
        }
        damage.reset();
      }
      at += kHeaderSize + entry->length + kTrailerSize;
      continue;
    }
    if (!haveBase) {
      break;
    }
    if (!damage) {
      damage = at;
      numberAtDamage = nextNumber_;
    }
    const std::uint64_t next = NextWholeEntry(bytes, at + 1);
    if (next == std::string_view::npos) {
      at = *damage;  // nothing whole after it: a torn or damaged end
      break;
    }
    at = next;
  }
  fileSize_ = at;
  if (at < size) {
    CutTail(at, size);
  }
  if (!haveBase) {
    // Nothing usable was left (the cut bytes are kept): a queue of its own.
    StartNew();
    return;
  }
  OpenFile();
  if (opened_.skippedBytes > 0) {
    opened_.skippedCopy = KeepAside(skipped);
    if (firstAfterSkip) {
      opened_.keptAfterSkip = static_cast<std::uint64_t>(
          std::count_if(live_.begin(), live_.end(),
                        [&](const Live& live) { return live.number >= *firstAfterSkip; }));
    }
    Rewrite();  // without the damaged bytes, which the next opening would skip again
    return;
  }
  CompactIfWorthIt();
}

// Writes `bytes` to a new file "odrezano_*.bin" beside the queue, flushed
// with its folder entry; returns its path.
std::filesystem::path RecordQueue::KeepAside(std::string_view bytes) {
  std::filesystem::path copy = folder_ / ("odrezano_" + Stamp(clock_.Now()) + ".bin");
  for (int n = 2; files_.Exists(copy); ++n) {
    copy = folder_ / ("odrezano_" + Stamp(clock_.Now()) + "_" + std::to_string(n) + ".bin");
  }
  try {
    const auto out = files_.OpenWritable(copy, WriteMode::Truncate);
    out->Append(bytes);
    Sync(*out);
    out->Close();
    // The copy and its folder entry are on the disk before the queue loses
    // the bytes.
    if (limits_.sync) {
      files_.SyncFolder(folder_);
    }
  } catch (const FileError& e) {
    throw QueueError("ne morem shraniti poškodovanega dela vrste v " + PathText(copy) + ": " +
                     e.what());
  }
  return copy;
}

void RecordQueue::CutTail(std::uint64_t at, std::uint64_t size) {
  opened_.cutBytes = size - at;
  std::string cut;
  try {
    cut = files_.OpenForReading(file_)->Read(at, static_cast<std::size_t>(size - at));
  } catch (const FileError& e) {
    throw QueueError("ne morem brati konca vrste " + PathText(file_) + ": " + e.what());
  }
  opened_.cutCopy = KeepAside(cut);
  try {
    const auto queue = files_.OpenExisting(file_);
    queue->Truncate(at);
    if (limits_.sync) {
      queue->Sync();
    }
  } catch (const FileError& e) {
    throw QueueError("ne morem odrezati konca vrste " + PathText(file_) + ": " + e.what());
  }
}

}  // namespace quorin
