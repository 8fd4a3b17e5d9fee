/*
 * Keeps records in a file on the disk until they are delivered or set aside. live_ holds the
 * waiting records' numbers, offsets and notes in memory; Head and HeadGroup read the payloads from
 * the file, while changes go through Commit as entries of their own. The mutex guards this state,
 * and Lead and Unlead bracket work on the file, so that a flush can run with the mutex released.
 * Notices gather under the mutex and go to the listener after it is released. Delivered entries
 * stay in the file until Rewrite copies what is live to a new one and swaps it in.
 */
#include "record_queue.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "queue_entry.h"

namespace quorin {

using namespace queue_format;

namespace {

// A rewrite pays off once the delivered entries are most of the file.
constexpr std::uint64_t kCompactAbove = std::uint64_t{16} << 20;
// With nothing live a rewrite copies no records, so an empty queue is rewritten much sooner, above
// 65,536 bytes.
constexpr std::uint64_t kEmptyCompactAbove = std::uint64_t{64} << 10;

// Takes the low four bits of 32 random words, 128 bits in all. The base entry carries the id, and
// SetAside puts its first 8 digits into file names.
std::string NewQueueId() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    id += kHex[random() & 0xFu];
  }
  return id;
}

}  // namespace

RecordQueue::RecordQueue(FileSystem& files, std::filesystem::path folder, const Clock& clock,
                         QueueLimits limits)
    : files_(files),
      folder_(std::move(folder)),
      file_(folder_ / kFileName),
      clock_(clock),
      limits_(limits) {
  try {
    // Durable before any record goes in: a folder lost to a power cut would
    // take every record in it along.
    files_.CreateFolder(folder_);
  } catch (const FileError& e) {
    throw QueueError("ne morem ustvariti mape vrste " + PathText(folder_) + ": " + e.what());
  }
  try {
    // No waiting: a lock held elsewhere is reported at once as QueueInUse, on which
    // RecordPipeline::Start gives up instead of trying again later. Taken before the queue file is
    // looked at, so a second process stops here and cannot load or rewrite it.
    lock_ = files_.Lock(folder_ / kLockFileName, std::chrono::milliseconds(0));
  } catch (const FileError& e) {
    throw QueueInUse(std::string("vrsta je v uporabi: ") + e.what());
  }
  std::lock_guard hold(mutex_);
  try {
    if (files_.Exists(file_)) {
      Load();
    } else {
      StartNew();
    }
  } catch (const FileError& e) {
    throw QueueError("ne morem odpreti vrste " + PathText(file_) + ": " + e.what());
  }
  opened_.waiting = live_.size();
}

RecordQueue::~RecordQueue() {
  try {
    FlushPending();
  } catch (const std::exception&) {
    // The deliveries not flushed are asked about at the next start.
  }
}

// live_ is emptied before Rewrite, which would otherwise try to copy the old records out of the
// file. nextNumber_ is left as it is: with nothing live, Rewrite writes it as the base's number.
void RecordQueue::StartNew() {
  id_ = NewQueueId();
  live_.clear();
  liveBytes_ = 0;
  Rewrite();
}

void RecordQueue::OpenFile() {
  out_.reset();
  in_.reset();
  try {
    out_ = files_.OpenWritable(file_, WriteMode::Append);
    in_ = files_.OpenForReading(file_);
  } catch (const FileError& e) {
    throw QueueError("ne morem pisati v vrsto " + PathText(file_) + ": " + e.what());
  }
}

// With limits_.sync off nothing is flushed here, and a power cut can take what the system has not
// yet written.
void RecordQueue::Sync(WritableFile& file) const {
  if (limits_.sync) {
    file.Sync();
  }
}

void RecordQueue::CheckPresent() {
  std::vector<std::string> notices;
  {
    std::unique_lock hold(mutex_);
    if (leading_) {
      return;  // a group is being written, and its writer looks first
    }
    // Needs its Unlead on both ways out, also when RemakeIfGone throws, or the file would stay
    // taken.
    Lead(hold);
    try {
      RemakeIfGone();
    } catch (...) {
      Unlead();
      notices.swap(pendingNotices_);
      throw;
    }
    Unlead();
    notices.swap(pendingNotices_);
  }
  for (const std::string& notice : notices) {
    if (notices_) {
      notices_(notice);
    }
  }
}

void RecordQueue::CommitOne(std::uint8_t type, std::uint64_t number, std::string_view payload) {
  Change change;
  change.type = type;
  change.number = number;
  change.payload = std::string(payload);
  std::vector<std::string> notices;
  {
    std::unique_lock hold(mutex_);
    // Only the head can be marked; a record entry is exempt because it joins at the end. A stale
    // number, say 7 when the head is already 8, throws before anything is written.
    if (type != kRecord && (live_.empty() || live_.front().number != number)) {
      throw QueueError("zapis " + std::to_string(number) + " ni na začetku vrste");
    }
    Commit(hold, {&change});
    notices.swap(pendingNotices_);
  }
  for (const std::string& notice : notices) {
    if (notices_) {
      notices_(notice);
    }
  }
  if (!change.error.empty()) {
    throw QueueError(change.error);
  }
}

RecordQueue::AddResult RecordQueue::Add(const OutputRecord& record, const LocalDateTime& queuedAt,
                                        std::string& why) {
  std::vector<Addition> one(1);
  one[0].record = &record;
  one[0].queuedAt = queuedAt;
  AddAll(one);
  why = std::move(one[0].why);
  return one[0].result;
}

void RecordQueue::AddAll(std::vector<Addition>& additions) {
  // Sized once and not grown later, because inLine points into it.
  std::vector<Change> changes(additions.size());
  std::vector<Change*> inLine;
  std::vector<std::string> notices;
  {
    std::unique_lock hold(mutex_);
    std::error_code ec;
    // A failed query sets ec and the free-space test below is skipped; the queue's own limits
    // still hold.
    const auto space = std::filesystem::space(folder_, ec);
    std::uint64_t taken = 0;
    for (std::size_t i = 0; i < additions.size(); ++i) {
      Addition& addition = additions[i];
      std::string payload = EncodeRecord(*addition.record, addition.queuedAt);
      const std::uint64_t bytes = kHeaderSize + payload.size() + kTrailerSize;
      addition.why.clear();
      // Records accepted but not yet live count too, those of this call included. With maxRecords
      // 100, 98 live and none in line, two additions are taken and the third meets 98 + 2 and is
      // refused.
      if (live_.size() + lineRecords_ >= limits_.maxRecords ||
          liveBytes_ + lineBytes_ + bytes > limits_.maxBytes) {
        addition.why = "vrsta je polna (" + std::to_string(live_.size()) + " zapisov)";
        addition.result = AddResult::Full;
        continue;
      }
      if (!ec && space.available < limits_.keepFree + taken + bytes) {
        addition.why = "na disku ni dovolj prostora za vrsto (prostih " +
                       std::to_string(space.available / 1024) + " KiB)";
        addition.result = AddResult::Full;
        continue;
      }
      // WholeEntryAt refuses a longer payload, so such a record would pass for damage when the
      // file is read again.
      if (payload.size() > kMaxPayload) {
        addition.why = "zapis je prevelik za vrsto";
        addition.result = AddResult::Failed;
        continue;
      }
      taken += bytes;
      ++lineRecords_;
      lineBytes_ += bytes;
      changes[i].type = kRecord;
      changes[i].payload = std::move(payload);
      changes[i].queuedAt = addition.queuedAt;
      inLine.push_back(&changes[i]);
    }
    if (!inLine.empty()) {
      Commit(hold, inLine);
    }
    notices.swap(pendingNotices_);
  }
  for (const std::string& notice : notices) {
    if (notices_) {
      notices_(notice);
    }
  }
  for (std::size_t i = 0; i < additions.size(); ++i) {
    if (changes[i].type != kRecord) {
      continue;  // refused above
    }
    additions[i].result = changes[i].error.empty() ? AddResult::Added : AddResult::Failed;
    additions[i].why = changes[i].error;
  }
}

std::uint64_t RecordQueue::Size() const {
  std::lock_guard hold(mutex_);
  return live_.size();
}

std::optional<LocalDateTime> RecordQueue::OldestQueuedAt() const {
  std::lock_guard hold(mutex_);
  if (live_.empty()) {
    return std::nullopt;
  }
  return live_.front().queuedAt;
}

std::string RecordQueue::ReadPayload(const Live& live) const {
  std::string payload;
  if (in_) {
    payload = in_->Read(live.offset + kHeaderSize, live.length);
  }
  // A missing in_ ends here as well: an encoded record has at least the 28 bytes of its seven time
  // parts, so an empty payload never matches.
  if (payload.size() != live.length) {
    throw QueueError("ne morem brati zapisa " + std::to_string(live.number) + " iz vrste");
  }
  return payload;
}

std::optional<QueuedRecord> RecordQueue::Head() const {
  std::lock_guard hold(mutex_);
  if (live_.empty()) {
    return std::nullopt;
  }
  const Live& live = live_.front();
  QueuedRecord head;
  head.number = live.number;
  head.note = live.note;
  DecodeRecord(ReadPayload(live), head.record, head.queuedAt);
  return head;
}

std::vector<QueuedRecord> RecordQueue::HeadGroup(std::size_t most) const {
  // Records that follow one another in the file are read in one piece of
  // at most this many bytes.
  constexpr std::uint64_t kMaxRead = std::uint64_t{4} << 20;
  std::lock_guard hold(mutex_);
  const std::size_t count = std::min(most, live_.size());
  std::vector<QueuedRecord> group(count);
  std::string span;
  std::uint64_t spanAt = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Live& live = live_[i];
    const std::uint64_t from = live.offset + kHeaderSize;
    if (from < spanAt || from + live.length > spanAt + span.size()) {
      // A new piece: from this record on, as far as the records run on
      // without a gap and within the bound.
      std::uint64_t end = from + live.length;
      for (std::size_t j = i + 1; j < count; ++j) {
        const Live& next = live_[j];
        const std::uint64_t nextEnd = next.offset + kHeaderSize + next.length;
        // Bytes between two payloads are read along. A 100-byte payload at 17 ends at 117; the
        // next entry, at 121 with 200 bytes, ends at 121 + 17 + 200 = 338, so one read covers 17
        // to 338. The first record is read whole even when it exceeds the bound.
        if (next.offset < end || nextEnd - from > kMaxRead) {
          break;
        }
        end = nextEnd;
      }
      span = in_ ? in_->Read(from, static_cast<std::size_t>(end - from)) : std::string();
      spanAt = from;
      if (span.size() != end - from) {
        throw QueueError("ne morem brati zapisa " + std::to_string(live.number) + " iz vrste");
      }
    }
    QueuedRecord& record = group[i];
    record.number = live.number;
    record.note = live.note;
    DecodeRecord(
        std::string_view(span).substr(static_cast<std::size_t>(from - spanAt), live.length),
        record.record, record.queuedAt);
  }
  return group;
}

void RecordQueue::Note(std::uint64_t number, std::string_view note) {
  CommitOne(kNote, number, note);
}

void RecordQueue::ClearNote(std::uint64_t number) {
  {
    std::lock_guard hold(mutex_);
    // A head without a note needs no entry, which spares a write. The mutex is released before
    // CommitOne, which therefore checks the head again.
    if (live_.empty() || live_.front().number != number || !live_.front().note) {
      return;
    }
  }
  CommitOne(kNoteCleared, number, {});
}

void RecordQueue::Finish(std::uint64_t number, std::uint8_t type) {
  CommitOne(type, number, {});
}

void RecordQueue::Remove(std::uint64_t number) {
  Finish(number, kDelivered);
}

void RecordQueue::RemoveThrough(std::uint64_t last, bool flush) {
  std::vector<Change> changes;
  std::vector<std::string> notices;
  {
    std::unique_lock hold(mutex_);
    if (live_.empty() || live_.front().number > last) {
      throw QueueError("zapis " + std::to_string(last) + " ni na začetku vrste");
    }
    // One entry for them all: a torn write keeps every mark or none.
    const std::uint64_t through = std::min(last, live_.back().number);
    Change& delivered = changes.emplace_back();
    delivered.number = live_.front().number;
    // A lazy mark can be lost to a power cut until FlushPending or a rewrite has put it on the
    // disk.
    delivered.lazy = !flush;
    // With 5 to 9 waiting, last 5 writes a plain kDelivered for 5, last 7 a kDeliveredThrough
    // numbered 5 with 7 as payload, and last 20 is cut to 9.
    if (through == delivered.number) {
      delivered.type = kDelivered;
    } else {
      delivered.type = kDeliveredThrough;
      PutU64(delivered.payload, through);
    }
    std::vector<Change*> inLine{&delivered};
    Commit(hold, inLine);
    notices.swap(pendingNotices_);
  }
  for (const std::string& notice : notices) {
    if (notices_) {
      notices_(notice);
    }
  }
  if (!changes.front().error.empty()) {
    throw QueueError(changes.front().error);
  }
}

void RecordQueue::FlushPending() {
  std::unique_lock hold(mutex_);
  if (!unflushed_) {
    return;
  }
  Lead(hold);
  std::string failure;
  // Looked at again after Lead, since the state may have changed before the lead was obtained.
  if (unflushed_ && out_) {
    // A flush can take long, so the mutex is released for it, while the lead keeps others from
    // swapping the file. A failure leaves unflushed_ set, and the next call tries again.
    hold.unlock();
    try {
      Sync(*out_);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    hold.lock();
    if (failure.empty()) {
      unflushed_ = false;
    }
  }
  Unlead();
  if (!failure.empty()) {
    throw QueueError("zapis v vrsto ni uspel: " + failure);
  }
}

// Writes the record to a text file, then takes it out of the queue. A crash in between leaves it
// in both places; the next try builds the same name and overwrites the file. The mutex is not held
// during the writing, so Finish checks the head once more.
std::filesystem::path RecordQueue::SetAside(std::uint64_t number, std::string_view reason) {
  OutputRecord record;
  LocalDateTime at;
  std::string id;
  {
    std::lock_guard hold(mutex_);
    if (live_.empty() || live_.front().number != number) {
      throw QueueError("zapis " + std::to_string(number) + " ni na začetku vrste");
    }
    DecodeRecord(ReadPayload(live_.front()), record, at);
    id = id_;
  }
  const std::filesystem::path file =
      folder_ / ("nepotrjen_" + id.substr(0, 8) + "_" + std::to_string(number) + ".txt");
  {
    std::ostringstream out;
    out << "Zapis " << number << " iz vrste " << id << ", v vrsti od "
        << FormatDateTime(at, "dd.mm.yyyy hh:nn:ss") << "\r\n"
        << "Razlog: " << reason << "\r\n"
        << "Polja: " << record.columnList << "\r\n"
        << "Vrednosti: " << record.valueList << "\r\n";
    for (int i = 1; i <= kFieldSlots; ++i) {
      const FieldSlot& slot = record.field[i];
      if (!slot.kind.empty() || !slot.name.empty()) {
        out << "polje" << (i < 10 ? "0" : "") << i << " (" << slot.kind << ") " << slot.name
            << " = " << slot.valueText << "\r\n";
      }
    }
    try {
      const auto written = files_.OpenWritable(file, WriteMode::Truncate);
      written->Append(out.str());
      Sync(*written);
      written->Close();
      // The file and its folder entry are on the disk before the record
      // leaves the queue.
      if (limits_.sync) {
        files_.SyncFolder(folder_);
      }
    } catch (const FileError& e) {
      throw QueueError("ne morem zapisati " + PathText(file) + ": " + e.what());
    }
  }
  Finish(number, kSetAside);
  return file;
}

// Called with the file led (or before the queue is shared).
void RecordQueue::CompactIfWorthIt() {
  const std::uint64_t dead = fileSize_ - liveBytes_;
  // A 40 MiB file with 15 MiB live has 25 MiB dead and is rewritten; with 22 MiB live, the 18 MiB
  // dead are less than the live part and the file stays.
  if ((live_.empty() && fileSize_ > kEmptyCompactAbove) ||
      (dead > kCompactAbove && dead > liveBytes_)) {
    Rewrite();
  }
}
// Writes the base, the live records and their notes to a file beside the
// queue, flushes it and renames it over the queue.
void RecordQueue::Rewrite() {
  const std::filesystem::path temp = folder_ / (std::string(kFileName) + ".tmp");
  // Collected apart from live_, whose offsets must fit the old file as long as ReadPayload copies
  // from it.
  std::deque<Live> moved;
  std::uint64_t size = 0;
  try {
    const auto out = files_.OpenWritable(temp, WriteMode::Truncate);
    const auto put = [&](const std::string& entry) {
      out->Append(entry);
      size += entry.size();
    };
    std::string base;
    PutText(base, id_);
    // number is the one expected next, and a kGap entry moves it on. Live 5, 6 and 9 with
    // nextNumber_ 12 give base 5, records 5 and 6, gap 9, record 9, gap 12.
    std::uint64_t number = live_.empty() ? nextNumber_ : live_.front().number;
    put(Frame(kBase, number, base));
    for (const Live& live : live_) {
      if (live.number != number) {
        put(Frame(kGap, live.number, {}));  // records lost to damage before it
      }
      number = live.number + 1;
      Live copy = live;
      // Taken before put advances size, so it is where the entry's magic starts.
      copy.offset = size;
      put(Frame(kRecord, live.number, ReadPayload(live)));
      if (live.note) {
        // Only the head can carry a note.
        put(Frame(kNote, live.number, *live.note));
      }
      moved.push_back(std::move(copy));
    }
    // Records nextNumber_ when the last live record does not lead up to it, so that numbers
    // already used are not lost from the file.
    if (number != nextNumber_) {
      put(Frame(kGap, nextNumber_, {}));
    }
    Sync(*out);
    out->Close();
    // Closed before the swap: Windows can refuse to replace an open file, and elsewhere the old
    // handles would go on reaching the replaced one.
    out_.reset();
    in_.reset();
    // Also flushes the folder: the new file (and, on the first start, the
    // queue's first file) counts from here on.
    files_.Replace(temp, file_);
  } catch (const FileError& e) {
    try {
      files_.Remove(temp);
    } catch (const FileError&) {
      // Emptied by the next rewrite.
    }
    try {
      // An out_ still open means the failure came before the swap, and the old handles stay in
      // use.
      if (!out_ && files_.Exists(file_)) {
        OpenFile();
      }
    } catch (const QueueError&) {
      // The next change opens it again.
    }
    throw QueueError("ne morem prepisati vrste " + PathText(temp) + ": " + e.what());
  }
  live_ = std::move(moved);
  fileSize_ = size;
  unflushed_ = false;  // the file in place holds every change, flushed
  // Opened last, so if this throws, live_ and fileSize_ already describe the new file.
  OpenFile();
}

}  // namespace quorin
