#include "record_queue.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

namespace quorin {

namespace {

constexpr std::array<char, 4> kMagic{'Q', 'V', 'R', '1'};
constexpr std::size_t kHeaderSize = 4 + 1 + 4 + 8;
constexpr std::size_t kTrailerSize = 4;

enum EntryType : std::uint8_t {
  kBase = 1,
  kRecord = 2,
  kNote = 3,
  kDelivered = 4,
  kSetAside = 5,
  kNoteCleared = 6,  // the head's last attempt failed for certain
  kGap = 7,          // the numbers before this one were lost to damage
};

// A rewrite pays off once the delivered entries are most of the file.
constexpr std::uint64_t kCompactAbove = std::uint64_t{16} << 20;
constexpr std::uint64_t kEmptyCompactAbove = std::uint64_t{64} << 10;

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFFu);
  }
}

void PutU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFFu);
  }
}

std::uint64_t GetLittle(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Number(int width) {
    Need(static_cast<std::size_t>(width));
    const std::uint64_t value = GetLittle(bytes_.data() + at_, width);
    at_ += static_cast<std::size_t>(width);
    return value;
  }
  std::string Text() {
    const auto size = static_cast<std::size_t>(Number(4));
    Need(size);
    std::string text(bytes_.substr(at_, size));
    at_ += size;
    return text;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  void Need(std::size_t size) const {
    if (bytes_.size() - at_ < size) {
      throw QueueError("zapis v vrsti je okrnjen");
    }
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::uint32_t Checksum(std::string_view framed) {
  // Over type, length, number and payload: everything after the magic.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(framed.data()), static_cast<uInt>(framed.size()));
  return static_cast<std::uint32_t>(crc);
}

std::string Frame(std::uint8_t type, std::uint64_t number, std::string_view payload) {
  std::string entry(kMagic.begin(), kMagic.end());
  entry.reserve(kHeaderSize + payload.size() + kTrailerSize);
  entry += static_cast<char>(type);
  PutU32(entry, static_cast<std::uint32_t>(payload.size()));
  PutU64(entry, number);
  entry.append(payload);
  PutU32(entry, Checksum(std::string_view(entry).substr(kMagic.size())));
  return entry;
}

std::string NewQueueId() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    id += kHex[random() & 0xFu];
  }
  return id;
}

std::string Stamp(const LocalDateTime& at) {
  return FormatDateTime(at, "yyyy_mm_dd_hhnnss");
}

}  // namespace

std::string EncodeRecord(const OutputRecord& record, const LocalDateTime& at) {
  std::string out;
  out.reserve(512);
  for (int part : {at.year, at.month, at.day, at.hour, at.minute, at.second, at.millisecond}) {
    PutU32(out, static_cast<std::uint32_t>(part));
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    const FieldSlot& slot = record.field[i];
    PutText(out, slot.kind);
    PutText(out, slot.name);
    PutText(out, slot.custom);
    PutText(out, slot.valueText);
    out += static_cast<char>(slot.sqlValue.type);
    PutText(out, slot.sqlValue.text);
    PutText(out, slot.sqlLiteral);
  }
  PutText(out, record.columnList);
  PutText(out, record.valueList);
  return out;
}

void DecodeRecord(std::string_view payload, OutputRecord& record, LocalDateTime& at) {
  PayloadReader in(payload);
  for (int* part :
       {&at.year, &at.month, &at.day, &at.hour, &at.minute, &at.second, &at.millisecond}) {
    *part = static_cast<int>(static_cast<std::int32_t>(in.Number(4)));
  }
  for (int i = 1; i <= kFieldSlots; ++i) {
    FieldSlot& slot = record.field[i];
    slot.kind = in.Text();
    slot.name = in.Text();
    slot.custom = in.Text();
    slot.valueText = in.Text();
    const auto type = in.Number(1);
    if (type > static_cast<std::uint64_t>(SqlValue::Type::Decimal)) {
      throw QueueError("neznana vrsta vrednosti v vrsti");
    }
    slot.sqlValue.type = static_cast<SqlValue::Type>(type);
    slot.sqlValue.text = in.Text();
    slot.sqlLiteral = in.Text();
  }
  record.columnList = in.Text();
  record.valueList = in.Text();
  if (!in.AtEnd()) {
    throw QueueError("zapis v vrsti ima odvečne bajte");
  }
}

// One whole entry of the file as read at the opening.
struct RecordQueue::Entry {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  std::uint64_t number = 0;
  std::string_view payload;
};

namespace {

// The entry at `at` when it is whole: its magic, a length that fits the
// file and a checksum that holds.
std::optional<RecordQueue::Entry> WholeEntryAt(std::string_view bytes, std::uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < kHeaderSize + kTrailerSize) {
    return std::nullopt;
  }
  const char* header = bytes.data() + at;
  if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0) {
    return std::nullopt;
  }
  RecordQueue::Entry entry;
  entry.type = static_cast<std::uint8_t>(header[4]);
  entry.length = static_cast<std::uint32_t>(GetLittle(header + 5, 4));
  entry.number = GetLittle(header + 9, 8);
  if (entry.length > RecordQueue::kMaxPayload ||
      bytes.size() - at - kHeaderSize - kTrailerSize < entry.length) {
    return std::nullopt;
  }
  const std::string_view framed = bytes.substr(at + kMagic.size(), 1 + 4 + 8 + entry.length);
  if (Checksum(framed) !=
      static_cast<std::uint32_t>(GetLittle(header + kHeaderSize + entry.length, 4))) {
    return std::nullopt;
  }
  entry.payload = bytes.substr(at + kHeaderSize, entry.length);
  return entry;
}

// Where the next whole entry after `from` starts; npos when none does.
std::uint64_t NextWholeEntry(std::string_view bytes, std::uint64_t from) {
  const std::string_view magic(kMagic.data(), kMagic.size());
  for (std::size_t at = bytes.find(magic, from); at != std::string_view::npos;
       at = bytes.find(magic, at + 1)) {
    if (WholeEntryAt(bytes, at)) {
      return at;
    }
  }
  return std::string_view::npos;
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

RecordQueue::~RecordQueue() = default;

void RecordQueue::StartNew() {
  id_ = NewQueueId();
  live_.clear();
  liveBytes_ = 0;
  Rewrite();
}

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
      entry.type != kSetAside) {
    return false;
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
    liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
    live_.pop_front();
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

void RecordQueue::Sync(WritableFile& file) const {
  if (limits_.sync) {
    file.Sync();
  }
}

void RecordQueue::Lead(std::unique_lock<std::mutex>& hold) {
  turn_.wait(hold, [&] { return !leading_; });
  leading_ = true;
}

void RecordQueue::Unlead() {
  leading_ = false;
  turn_.notify_all();
}

void RecordQueue::Commit(std::unique_lock<std::mutex>& hold, const std::vector<Change*>& changes) {
  for (Change* change : changes) {
    line_.push_back(change);
  }
  const auto allDone = [&] {
    return std::all_of(changes.begin(), changes.end(), [](const Change* c) { return c->done; });
  };
  while (!allDone()) {
    if (leading_) {
      turn_.wait(hold);
      continue;
    }
    leading_ = true;
    WriteGroup(hold);
    Unlead();
  }
}

// Writes every change in line as one group: one append, one flush. Called
// with the file led; the lock is let go while the file is written.
void RecordQueue::WriteGroup(std::unique_lock<std::mutex>& hold) {
  std::vector<Change*> group(line_.begin(), line_.end());
  line_.clear();
  std::string failure;
  try {
    RemakeIfGone();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::string bytes;
  std::vector<std::uint64_t> offsets;
  std::uint64_t number = nextNumber_;
  for (Change* change : group) {
    if (change->type == kRecord) {
      change->number = number++;
    }
    offsets.push_back(fileSize_ + bytes.size());
    bytes += Frame(change->type, change->number, change->payload);
  }
  if (failure.empty() && !out_) {
    try {
      OpenFile();
    } catch (const QueueError& e) {
      failure = e.what();
    }
  }
  if (failure.empty()) {
    hold.unlock();
    try {
      out_->Append(bytes);
      Sync(*out_);
    } catch (const std::exception& e) {
      failure = std::string("zapis v vrsto ni uspel: ") + e.what();
    }
    hold.lock();
  }
  if (!failure.empty()) {
    // Take back whatever part of the group reached the file, so that the
    // next entry does not follow a torn one (which the next opening would
    // skip together with it).
    try {
      out_.reset();
      if (files_.Exists(file_)) {
        files_.OpenExisting(file_)->Truncate(fileSize_);
        OpenFile();
      }
    } catch (const std::exception& again) {
      failure += std::string(" (in ne morem ga preklicati: ") + again.what() + ")";
    }
  } else {
    nextNumber_ = number;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i]->type == kRecord) {
        live_.push_back(Live{group[i]->number, offsets[i],
                             static_cast<std::uint32_t>(group[i]->payload.size()),
                             group[i]->queuedAt, std::nullopt});
        liveBytes_ += kHeaderSize + group[i]->payload.size() + kTrailerSize;
      } else {
        Apply(*group[i]);
      }
    }
    fileSize_ += bytes.size();
    if (live_.empty()) {
      live_.shrink_to_fit();  // what a backlog took
    }
    try {
      // Removed while it was written: the records are still read through
      // the open file and go into the new one.
      RemakeIfGone();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    try {
      CompactIfWorthIt();
    } catch (const std::exception&) {
      // The file as it is still holds every change; the next group tries
      // the rewrite again.
    }
  }
  for (Change* change : group) {
    if (change->type == kRecord) {
      --lineRecords_;
      lineBytes_ -= kHeaderSize + change->payload.size() + kTrailerSize;
    }
    change->error = failure;
    change->done = true;
  }
}

void RecordQueue::Apply(const Change& change) {
  if (live_.empty() || live_.front().number != change.number) {
    return;  // checked when it was put in line; only the worker changes the head
  }
  switch (change.type) {
    case kNote:
      live_.front().note = change.payload;
      break;
    case kNoteCleared:
      live_.front().note.reset();
      break;
    default:
      liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
      live_.pop_front();
      break;
  }
}

// Called with the file led.
bool RecordQueue::RemakeIfGone() {
  if (files_.Exists(file_)) {
    return false;
  }
  try {
    files_.CreateFolder(folder_);
    // The lock file went with the folder: take the new one, so that a
    // second service still finds the queue in use.
    std::unique_ptr<HeldLock> lock =
        files_.Lock(folder_ / kLockFileName, std::chrono::milliseconds(0));
    lock_ = std::move(lock);
  } catch (const FileError& e) {
    throw QueueError("vrste ne morem narediti znova: " + std::string(e.what()));
  }
  Rewrite();
  pendingNotices_.push_back("Vrsta: mapa ali datoteka vrste izginila, narejena znova " +
                            PathText(file_) +
                            ", čakajočih zapisov: " + std::to_string(live_.size()));
  return true;
}

void RecordQueue::CheckPresent() {
  std::vector<std::string> notices;
  {
    std::unique_lock hold(mutex_);
    if (leading_) {
      return;  // a group is being written, and its writer looks first
    }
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
  std::vector<Change> changes(additions.size());
  std::vector<Change*> inLine;
  std::vector<std::string> notices;
  {
    std::unique_lock hold(mutex_);
    std::error_code ec;
    const auto space = std::filesystem::space(folder_, ec);
    std::uint64_t taken = 0;
    for (std::size_t i = 0; i < additions.size(); ++i) {
      Addition& addition = additions[i];
      std::string payload = EncodeRecord(*addition.record, addition.queuedAt);
      const std::uint64_t bytes = kHeaderSize + payload.size() + kTrailerSize;
      addition.why.clear();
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

void RecordQueue::RemoveThrough(std::uint64_t last) {
  std::vector<Change> changes;
  std::vector<std::string> notices;
  {
    std::unique_lock hold(mutex_);
    if (live_.empty() || live_.front().number > last) {
      throw QueueError("zapis " + std::to_string(last) + " ni na začetku vrste");
    }
    for (const Live& live : live_) {
      if (live.number > last) {
        break;
      }
      Change& change = changes.emplace_back();
      change.type = kDelivered;
      change.number = live.number;
    }
    std::vector<Change*> inLine;
    inLine.reserve(changes.size());
    for (Change& change : changes) {
      inLine.push_back(&change);
    }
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
  if ((live_.empty() && fileSize_ > kEmptyCompactAbove) ||
      (dead > kCompactAbove && dead > liveBytes_)) {
    Rewrite();
  }
}
// Writes the base, the live records and their notes to a file beside the
// queue, flushes it and renames it over the queue.
void RecordQueue::Rewrite() {
  const std::filesystem::path temp = folder_ / (std::string(kFileName) + ".tmp");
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
    std::uint64_t number = live_.empty() ? nextNumber_ : live_.front().number;
    put(Frame(kBase, number, base));
    for (const Live& live : live_) {
      if (live.number != number) {
        put(Frame(kGap, live.number, {}));  // records lost to damage before it
      }
      number = live.number + 1;
      Live copy = live;
      copy.offset = size;
      put(Frame(kRecord, live.number, ReadPayload(live)));
      if (live.note) {
        // Only the head can carry a note.
        put(Frame(kNote, live.number, *live.note));
      }
      moved.push_back(std::move(copy));
    }
    if (number != nextNumber_) {
      put(Frame(kGap, nextNumber_, {}));
    }
    Sync(*out);
    out->Close();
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
  OpenFile();
}

}  // namespace quorin
