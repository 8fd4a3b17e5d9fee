#include "record_queue.h"

#include <zlib.h>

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
    lock_ = files_.Lock(folder_ / "vrsta.lock", std::chrono::milliseconds(0));
  } catch (const FileError& e) {
    throw QueueError(std::string("vrsta je v uporabi: ") + e.what());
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

void RecordQueue::Load() {
  std::uint64_t size = 0;
  std::string bytes;
  {
    const auto in = files_.OpenForReading(file_);
    bytes = in->ReadAll();
    size = bytes.size();
  }
  std::uint64_t at = 0;
  bool haveBase = false;
  std::string header(kHeaderSize, '\0');
  std::string payload;
  std::string trailer(kTrailerSize, '\0');
  while (at < size) {
    if (size - at < kHeaderSize + kTrailerSize) {
      break;
    }
    header.assign(bytes, static_cast<std::size_t>(at), kHeaderSize);
    if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0) {
      break;
    }
    const auto type = static_cast<std::uint8_t>(header[4]);
    const auto length = static_cast<std::uint32_t>(GetLittle(header.data() + 5, 4));
    const std::uint64_t number = GetLittle(header.data() + 9, 8);
    if (length > kMaxPayload || size - at - kHeaderSize - kTrailerSize < length) {
      break;
    }
    payload.assign(bytes, static_cast<std::size_t>(at + kHeaderSize), length);
    trailer.assign(bytes, static_cast<std::size_t>(at + kHeaderSize + length), kTrailerSize);
    std::string framed = header.substr(kMagic.size()) + payload;
    if (Checksum(framed) != static_cast<std::uint32_t>(GetLittle(trailer.data(), 4))) {
      break;
    }
    // The entry is whole; what it says must fit the queue as read so far.
    bool fits = true;
    if (!haveBase) {
      fits = type == kBase;
      if (fits) {
        PayloadReader base(payload);
        try {
          id_ = base.Text();
        } catch (const QueueError&) {
          fits = false;
        }
        nextNumber_ = number;
        haveBase = fits;
      }
    } else if (type == kRecord) {
      fits = number == nextNumber_;
      if (fits) {
        Live live{number, at, length, {}, std::nullopt};
        try {
          OutputRecord record;
          DecodeRecord(payload, record, live.queuedAt);
        } catch (const QueueError&) {
          fits = false;
        }
        if (fits) {
          live_.push_back(std::move(live));
          liveBytes_ += kHeaderSize + length + kTrailerSize;
          ++nextNumber_;
        }
      }
    } else if (type == kNote || type == kNoteCleared || type == kDelivered || type == kSetAside) {
      fits = !live_.empty() && live_.front().number == number;
      if (fits && type == kNote) {
        live_.front().note = payload;
      } else if (fits && type == kNoteCleared) {
        live_.front().note.reset();
      } else if (fits) {
        liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
        live_.pop_front();
      }
    } else {
      fits = false;
    }
    if (!fits) {
      break;
    }
    at += kHeaderSize + length + kTrailerSize;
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
  CompactIfWorthIt();
}

void RecordQueue::CutTail(std::uint64_t at, std::uint64_t size) {
  opened_.cutBytes = size - at;
  opened_.cutCopy = folder_ / ("odrezano_" + Stamp(clock_.Now()) + ".bin");
  for (int n = 2; files_.Exists(opened_.cutCopy); ++n) {
    opened_.cutCopy =
        folder_ / ("odrezano_" + Stamp(clock_.Now()) + "_" + std::to_string(n) + ".bin");
  }
  try {
    const std::string cut =
        files_.OpenForReading(file_)->Read(at, static_cast<std::size_t>(size - at));
    const auto copy = files_.OpenWritable(opened_.cutCopy, WriteMode::Truncate);
    copy->Append(cut);
    Sync(*copy);
    copy->Close();
    // The copy and its folder entry are on the disk before the queue loses
    // the bytes.
    if (limits_.sync) {
      files_.SyncFolder(folder_);
    }
  } catch (const FileError& e) {
    throw QueueError("ne morem shraniti odrezanega konca vrste v " + PathText(opened_.cutCopy) +
                     ": " + e.what());
  }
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

void RecordQueue::AppendEntry(std::uint8_t type, std::uint64_t number, std::string_view payload) {
  const std::string entry = Frame(type, number, payload);
  if (!out_) {
    OpenFile();
  }
  try {
    out_->Append(entry);
    Sync(*out_);
  } catch (const FileError& e) {
    // Take back whatever part of the entry reached the file, so that the
    // next entry does not follow a torn one (which the next opening would
    // cut off together with it).
    std::string undo;
    try {
      out_.reset();
      files_.OpenExisting(file_)->Truncate(fileSize_);
      OpenFile();
    } catch (const std::exception& again) {
      undo = again.what();
    }
    throw QueueError(std::string("zapis v vrsto ni uspel: ") + e.what() +
                     (undo.empty() ? "" : " (in ne morem ga preklicati: " + undo + ")"));
  }
  fileSize_ += entry.size();
}

RecordQueue::AddResult RecordQueue::Add(const OutputRecord& record, const LocalDateTime& queuedAt,
                                        std::string& why) {
  const std::string payload = EncodeRecord(record, queuedAt);
  const std::uint64_t bytes = kHeaderSize + payload.size() + kTrailerSize;
  std::lock_guard hold(mutex_);
  if (live_.size() >= limits_.maxRecords || liveBytes_ + bytes > limits_.maxBytes) {
    why = "vrsta je polna (" + std::to_string(live_.size()) + " zapisov)";
    return AddResult::Full;
  }
  std::error_code ec;
  const auto space = std::filesystem::space(folder_, ec);
  if (!ec && space.available < limits_.keepFree + bytes) {
    why = "na disku ni dovolj prostora za vrsto (prostih " +
          std::to_string(space.available / 1024) + " KiB)";
    return AddResult::Full;
  }
  if (payload.size() > kMaxPayload) {
    why = "zapis je prevelik za vrsto";
    return AddResult::Failed;
  }
  const std::uint64_t offset = fileSize_;
  try {
    AppendEntry(kRecord, nextNumber_, payload);
  } catch (const QueueError& e) {
    why = e.what();
    return AddResult::Failed;
  }
  live_.push_back(Live{nextNumber_, offset, static_cast<std::uint32_t>(payload.size()), queuedAt,
                       std::nullopt});
  liveBytes_ += bytes;
  ++nextNumber_;
  return AddResult::Added;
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

void RecordQueue::Note(std::uint64_t number, std::string_view note) {
  std::lock_guard hold(mutex_);
  if (live_.empty() || live_.front().number != number) {
    throw QueueError("zapis " + std::to_string(number) + " ni na začetku vrste");
  }
  AppendEntry(kNote, number, note);
  live_.front().note = std::string(note);
}

void RecordQueue::ClearNote(std::uint64_t number) {
  std::lock_guard hold(mutex_);
  if (live_.empty() || live_.front().number != number || !live_.front().note) {
    return;
  }
  AppendEntry(kNoteCleared, number, {});
  live_.front().note.reset();
}

void RecordQueue::Finish(std::uint64_t number, std::uint8_t type) {
  if (live_.empty() || live_.front().number != number) {
    throw QueueError("zapis " + std::to_string(number) + " ni na začetku vrste");
  }
  AppendEntry(type, number, {});
  liveBytes_ -= kHeaderSize + live_.front().length + kTrailerSize;
  live_.pop_front();
  CompactIfWorthIt();
}

void RecordQueue::Remove(std::uint64_t number) {
  std::lock_guard hold(mutex_);
  Finish(number, kDelivered);
}

std::filesystem::path RecordQueue::SetAside(std::uint64_t number, std::string_view reason) {
  std::lock_guard hold(mutex_);
  if (live_.empty() || live_.front().number != number) {
    throw QueueError("zapis " + std::to_string(number) + " ni na začetku vrste");
  }
  const Live& live = live_.front();
  OutputRecord record;
  LocalDateTime at;
  DecodeRecord(ReadPayload(live), record, at);
  const std::filesystem::path file =
      folder_ / ("nepotrjen_" + id_.substr(0, 8) + "_" + std::to_string(number) + ".txt");
  {
    std::ostringstream out;
    out << "Zapis " << number << " iz vrste " << id_ << ", v vrsti od "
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
    put(Frame(kBase, live_.empty() ? nextNumber_ : live_.front().number, base));
    for (const Live& live : live_) {
      Live copy = live;
      copy.offset = size;
      put(Frame(kRecord, live.number, ReadPayload(live)));
      if (live.note) {
        // Only the head can carry a note.
        put(Frame(kNote, live.number, *live.note));
      }
      moved.push_back(std::move(copy));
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
