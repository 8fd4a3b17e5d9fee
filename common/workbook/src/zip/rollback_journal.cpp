#include "zip/rollback_journal.h"

#include "quorin/workbook_store.h"

#include <zlib.h>

#include <algorithm>

namespace quorin {
namespace {

constexpr std::string_view kMagic = "QRNJRNL4";
// The layout before journals named their file and owner.
constexpr std::string_view kMagicUnbound = "QRNJRNL3";
// A journal holds a few kilobytes (the end of a part and a zip directory);
// anything far larger is not one of ours.
constexpr std::uint64_t kMaxJournal = std::uint64_t{256} << 20;
// The guards: the start of the file, and the run just before the first byte
// the change touches. Another program's save changes them; a crash does not.
constexpr std::uint64_t kHeadGuard = 4096;
constexpr std::uint64_t kNearGuard = 64 * 1024;

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

std::uint64_t GetLe(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::uint32_t Crc(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

struct Guard {
  std::uint64_t offset = 0, length = 0;
  std::uint32_t crc = 0;
};

struct Journal {
  bool bound = false;  // the current layout: identity, guards and owner
  FileIdentity identity;
  std::uint64_t oldSize = 0, newSize = 0;
  std::vector<Guard> guards;
  JournalOwner owner;
  std::vector<FilePatch> saved;    // the old bytes
  std::vector<FilePatch> written;  // what the change writes
};

void PutRegions(std::string& data, const std::vector<FilePatch>& regions) {
  PutLe(data, regions.size(), 4);
  for (const auto& region : regions) {
    PutLe(data, region.offset, 8);
    PutLe(data, region.bytes.size(), 8);
    data += region.bytes;
  }
}

std::string Serialized(const Journal& journal) {
  std::string data(kMagic);
  PutLe(data, journal.identity.device, 8);
  PutLe(data, journal.identity.file, 8);
  PutLe(data, journal.oldSize, 8);
  PutLe(data, journal.newSize, 8);
  PutLe(data, journal.guards.size(), 4);
  for (const auto& guard : journal.guards) {
    PutLe(data, guard.offset, 8);
    PutLe(data, guard.length, 8);
    PutLe(data, guard.crc, 4);
  }
  PutLe(data, journal.owner.queueId.size(), 4);
  data += journal.owner.queueId;
  PutLe(data, journal.owner.number, 8);
  PutRegions(data, journal.saved);
  PutRegions(data, journal.written);
  PutLe(data, Crc(data), 4);
  return data;
}

enum class Parsed { Whole, Damaged, NotOurs };

// Reads the journal's fields in order, each checked against what is left.
class Reader {
 public:
  Reader(std::string_view data, std::size_t at) : data_(data), at_(at) {}
  bool Number(int bytes, std::uint64_t& value) {
    if (data_.size() - at_ < static_cast<std::size_t>(bytes)) {
      return false;
    }
    value = GetLe(data_, at_, bytes);
    at_ += static_cast<std::size_t>(bytes);
    return true;
  }
  bool Bytes(std::uint64_t length, std::string& into) {
    if (length > data_.size() - at_) {
      return false;
    }
    into.assign(data_.substr(at_, static_cast<std::size_t>(length)));
    at_ += static_cast<std::size_t>(length);
    return true;
  }
  bool Regions(std::vector<FilePatch>& into) {
    std::uint64_t count = 0;
    if (!Number(4, count)) {
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      FilePatch region;
      std::uint64_t length = 0;
      if (!Number(8, region.offset) || !Number(8, length) || !Bytes(length, region.bytes)) {
        return false;
      }
      into.push_back(std::move(region));
    }
    return true;
  }
  bool AtEnd() const { return at_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t at_;
};

Parsed Parse(std::string_view data, Journal& journal) {
  const std::string_view magic = data.substr(0, kMagic.size());
  const bool bound = magic == kMagic;
  if (!bound && magic != kMagicUnbound) {
    // A journal cut before its magic was whole is ours too.
    return magic.size() < kMagic.size() && kMagic.starts_with(magic) ? Parsed::Damaged
                                                                     : Parsed::NotOurs;
  }
  if (data.size() < kMagic.size() + 4) {
    return Parsed::Damaged;
  }
  const std::string_view body = data.substr(0, data.size() - 4);
  if (Crc(body) != GetLe(data, body.size(), 4)) {
    return Parsed::Damaged;
  }
  journal.bound = bound;
  Reader in(body, kMagic.size());
  bool ok = true;
  if (bound) {
    ok = in.Number(8, journal.identity.device) && in.Number(8, journal.identity.file);
  }
  ok = ok && in.Number(8, journal.oldSize) && in.Number(8, journal.newSize);
  if (ok && bound) {
    std::uint64_t guards = 0, idLength = 0;
    ok = in.Number(4, guards);
    for (std::uint64_t i = 0; ok && i < guards; ++i) {
      Guard guard;
      std::uint64_t crc = 0;
      ok = in.Number(8, guard.offset) && in.Number(8, guard.length) && in.Number(4, crc);
      guard.crc = static_cast<std::uint32_t>(crc);
      journal.guards.push_back(guard);
    }
    ok = ok && in.Number(4, idLength) && in.Bytes(idLength, journal.owner.queueId) &&
         in.Number(8, journal.owner.number);
  }
  ok = ok && in.Regions(journal.saved) && in.Regions(journal.written) && in.AtEnd();
  return ok ? Parsed::Whole : Parsed::Damaged;
}

// How the file stands to the journal's change.
enum class Fit {
  Complete,  // the file with the whole change
  Partial,   // the file before the change with some part of it
  Grown,     // the whole change, and more bytes after it since
  Foreign,   // anything else
};

// The old byte at `at` (below the old length), from the saved regions.
std::optional<char> OldByte(const Journal& journal, std::uint64_t at) {
  for (const auto& region : journal.saved) {
    if (at >= region.offset && at - region.offset < region.bytes.size()) {
      return region.bytes[static_cast<std::size_t>(at - region.offset)];
    }
  }
  return std::nullopt;
}

// Byte for byte, never by a checksum of the pieces: a piece may be written
// to keep the CRC-32 of the bytes it replaces, as a zip entry's slot is.
Fit FitOf(PatchFile& target, const Journal& journal) {
  if (journal.bound && journal.identity.Known() && target.Identity() != journal.identity) {
    return Fit::Foreign;
  }
  for (const auto& guard : journal.guards) {
    const std::string bytes = target.Read(guard.offset, static_cast<std::size_t>(guard.length));
    if (bytes.size() != guard.length || Crc(bytes) != guard.crc) {
      return Fit::Foreign;
    }
  }
  const std::uint64_t size = target.Size();
  std::uint64_t highest = std::max(journal.oldSize, journal.newSize);
  bool whole = size >= journal.newSize;
  bool partial = true;
  for (const auto& piece : journal.written) {
    highest = std::max<std::uint64_t>(highest, piece.offset + piece.bytes.size());
    const std::string now = target.Read(piece.offset, piece.bytes.size());
    whole = whole && now == piece.bytes;
    for (std::size_t i = 0; partial && i < now.size(); ++i) {
      const std::uint64_t at = piece.offset + i;
      const std::optional<char> old = at < journal.oldSize ? OldByte(journal, at) : '\0';
      partial = now[i] == piece.bytes[i] || (old && now[i] == *old);
    }
  }
  if (whole) {
    return size == journal.newSize ? Fit::Complete : Fit::Grown;
  }
  if (!partial || size < std::min(journal.oldSize, journal.newSize) || size > highest) {
    return Fit::Foreign;
  }
  // What a shorter file loses is still there, as it was, up to the length.
  if (journal.newSize < journal.oldSize && size > journal.newSize) {
    const std::string now = target.Read(journal.newSize, size - journal.newSize);
    for (std::size_t i = 0; i < now.size(); ++i) {
      const auto old = OldByte(journal, journal.newSize + i);
      if (!old || *old != now[i]) {
        return Fit::Foreign;
      }
    }
  }
  return Fit::Partial;
}

void RollBack(PatchFile& target, const Journal& journal) {
  for (const auto& region : journal.saved) {
    target.WriteAt(region.offset, region.bytes);
  }
  target.Truncate(journal.oldSize);
  target.Sync();
}

// Renames the journal beside the file under a name not taken yet, durably.
std::filesystem::path SetAside(FileSystem& files, const std::filesystem::path& journal) {
  for (int n = 1;; ++n) {
    const auto aside = WithSuffix(journal, ".odlozen-" + std::to_string(n));
    if (!files.Exists(aside)) {
      files.Rename(journal, aside);
      files.SyncFolder(FolderOf(journal));
      return aside;
    }
  }
}

// ---- The settling layout: the header block before the change's body ----

constexpr std::string_view kMagicSettling = "QRNJRNL5";
// The header lies in the first block of the file, written whole in one
// write: a power cut keeps it old or new, never a mix of the two.
constexpr std::size_t kHeaderBlock = 512;
constexpr std::size_t kMaxCarried = 4;
constexpr std::size_t kMaxOwnerId = 64;

struct Header {
  JournalRecovery state = JournalRecovery::None;  // None: not settled yet
  bool changeWhole = false;
  std::uint32_t bodyCrc = 0;
  std::uint64_t bodyLength = 0;
  JournalOwner owner;
  bool overflow = false;
  std::vector<CarriedSettlement> carried;
};

void PutText(std::string& out, std::string_view text) {
  PutLe(out, text.size(), 4);
  out += text;
}

// The state byte's place in the header block: a settlement writes it
// alone, one byte, which no crash can tear.
constexpr std::size_t kStateAt = kMagicSettling.size();
constexpr std::size_t kFieldsAt = kStateAt + 1 + 4;
constexpr std::size_t kBlockCrcAt = kHeaderBlock - 4;

// The state byte: 0 not settled, else the JournalRecovery, and one more
// for a change set aside whole in the file.
constexpr std::uint64_t kSetAsideWhole = static_cast<std::uint64_t>(JournalRecovery::SetAside) + 1;

char StateByte(JournalRecovery state, bool changeWhole) {
  if (state == JournalRecovery::SetAside && changeWhole) {
    return static_cast<char>(kSetAsideWhole);
  }
  return static_cast<char>(state);
}

// Over the whole block but the state byte and the checksum itself.
std::uint32_t BlockCrc(std::string_view block) {
  const uLong before =
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(block.data()), kStateAt);
  return static_cast<std::uint32_t>(
      crc32_z(before, reinterpret_cast<const Bytef*>(block.data() + kStateAt + 1),
              kBlockCrcAt - kStateAt - 1));
}

std::string HeaderBlock(const Header& header) {
  std::string fields;
  PutLe(fields, header.bodyCrc, 4);
  PutLe(fields, header.bodyLength, 8);
  PutText(fields, header.owner.queueId);
  PutLe(fields, header.owner.number, 8);
  PutLe(fields, header.overflow ? 1 : 0, 1);
  PutLe(fields, header.carried.size(), 1);
  for (const auto& carried : header.carried) {
    PutText(fields, carried.owner.queueId);
    PutLe(fields, carried.owner.number, 8);
    PutLe(fields, static_cast<unsigned char>(StateByte(carried.outcome, carried.changeWhole)), 1);
  }
  std::string block(kMagicSettling);
  block += StateByte(header.state, header.changeWhole);
  PutLe(block, fields.size(), 4);
  block += fields;
  block.resize(kHeaderBlock, '\0');
  const std::uint32_t crc = BlockCrc(block);
  block.resize(kBlockCrcAt);
  PutLe(block, crc, 4);
  return block;
}

bool ReadState(std::uint64_t value, JournalRecovery& state, bool& whole) {
  if (value > kSetAsideWhole) {
    return false;
  }
  whole = value == kSetAsideWhole;
  state = whole ? JournalRecovery::SetAside : static_cast<JournalRecovery>(value);
  return true;
}

std::optional<Header> ParseHeader(std::string_view data) {
  if (!data.starts_with(kMagicSettling) || data.size() < kHeaderBlock) {
    return std::nullopt;
  }
  const std::string_view block = data.substr(0, kHeaderBlock);
  if (BlockCrc(block) != GetLe(block, kBlockCrcAt, 4)) {
    return std::nullopt;
  }
  const std::uint64_t length = GetLe(block, kStateAt + 1, 4);
  if (length > kBlockCrcAt - kFieldsAt) {
    return std::nullopt;
  }
  Header header;
  if (!ReadState(static_cast<unsigned char>(block[kStateAt]), header.state, header.changeWhole)) {
    return std::nullopt;
  }
  Reader in(block.substr(kFieldsAt, static_cast<std::size_t>(length)), 0);
  std::uint64_t crc = 0, idLength = 0, overflow = 0, count = 0;
  bool ok = in.Number(4, crc) && in.Number(8, header.bodyLength) && in.Number(4, idLength) &&
            in.Bytes(idLength, header.owner.queueId) && in.Number(8, header.owner.number) &&
            in.Number(1, overflow) && in.Number(1, count);
  for (std::uint64_t i = 0; ok && i < count; ++i) {
    CarriedSettlement carried;
    std::uint64_t state = 0;
    ok = in.Number(4, idLength) && in.Bytes(idLength, carried.owner.queueId) &&
         in.Number(8, carried.owner.number) && in.Number(1, state) &&
         ReadState(state, carried.outcome, carried.changeWhole);
    header.carried.push_back(std::move(carried));
  }
  if (!ok || !in.AtEnd()) {
    return std::nullopt;
  }
  header.bodyCrc = static_cast<std::uint32_t>(crc);
  header.overflow = overflow != 0;
  return header;
}

// A journal's own owner is carried on when it is a queue entry: the calls
// outside the queue name themselves with this prefix (workbook_append.cpp).
bool IsQueueOwner(const JournalOwner& owner) {
  return !owner.queueId.empty() && !owner.queueId.starts_with("klic:") &&
         owner.queueId.size() <= kMaxOwnerId;
}

// What the next journal carries from the one it takes the place of: the
// last settlement of every queue that wrote into the file, newest first.
void CarryOn(const Header& previous, Header& next) {
  std::vector<CarriedSettlement> carried;
  if (IsQueueOwner(previous.owner)) {
    carried.push_back({previous.owner, previous.state, previous.changeWhole});
  }
  for (const auto& earlier : previous.carried) {
    const bool known = std::any_of(carried.begin(), carried.end(), [&](const auto& c) {
      return c.owner.queueId == earlier.owner.queueId;
    });
    if (!known && IsQueueOwner(earlier.owner)) {
      carried.push_back(earlier);
    }
  }
  next.overflow = previous.overflow;
  if (carried.size() > kMaxCarried) {
    carried.resize(kMaxCarried);
    next.overflow = true;
  }
  next.carried = std::move(carried);
}

// The body's own checksum, of all before it: which body the header was
// written with. (A CRC-32 over a message and its own CRC-32 is the same
// for every message, so not over the whole body.)
std::uint32_t BodyCrc(std::string_view body) {
  return Crc(body.substr(0, body.size() - 4));
}

// Copies the journal beside the file under a name not taken yet, durably.
std::filesystem::path CopyAside(FileSystem& files, const std::filesystem::path& journal,
                                std::string_view bytes) {
  for (int n = 1;; ++n) {
    const auto aside = WithSuffix(journal, ".odlozen-" + std::to_string(n));
    if (!files.Exists(aside)) {
      const auto out = files.OpenWritable(aside, WriteMode::Truncate);
      out->Append(bytes);
      out->Sync();
      out->Close();
      files.SyncFolder(FolderOf(journal));
      return aside;
    }
  }
}

// Settles a journal of the settling layout that is not settled yet (a
// change that a crash interrupted): its outcome goes into its header.
JournalSettlement SettleInPlace(FileSystem& files, const std::filesystem::path& file,
                                const std::filesystem::path& path, std::string_view data,
                                const Header& header) {
  JournalSettlement settled;
  if (!header.owner.queueId.empty()) {
    settled.owner = header.owner;
  }
  settled.carried = header.carried;
  settled.carriedOverflow = header.overflow;
  if (header.state != JournalRecovery::None) {
    settled.outcome = header.state;
    settled.changeWhole = header.changeWhole;
    settled.earlier = true;
    return settled;
  }
  // Opened for writing only now: a settled journal is only read (another
  // user's program may have written it).
  const auto journalFile = files.OpenExisting(path);
  Journal journal;
  const std::string_view body =
      data.size() >= kHeaderBlock + header.bodyLength && header.bodyLength >= 4
          ? data.substr(kHeaderBlock, static_cast<std::size_t>(header.bodyLength))
          : std::string_view();
  const bool whole = !body.empty() && BodyCrc(body) == header.bodyCrc &&
                     Parse(body, journal) == Parsed::Whole && journal.bound;
  const auto settle = [&](JournalRecovery outcome) {
    settled.outcome = outcome;
    journalFile->WriteAt(kStateAt, std::string(1, StateByte(outcome, settled.changeWhole)));
    // Left by a writer that did not finish: its folder entry may not be
    // on the disk yet, and the next change counts on it.
    files.SyncFolder(FolderOf(path));
    return settled;
  };
  const auto setAside = [&](SetAsideReason reason) {
    settled.reason = reason;
    settled.setAsideAs = CopyAside(files, path, data);
    return settle(JournalRecovery::SetAside);
  };
  if (!whole) {
    // Cut while it was written: the file was not touched yet.
    return settle(JournalRecovery::Discarded);
  }
  if (!files.Exists(file)) {
    return setAside(SetAsideReason::FileGone);
  }
  const auto target = files.OpenExisting(file);
  switch (FitOf(*target, journal)) {
    case Fit::Complete:
      return settle(JournalRecovery::Kept);
    case Fit::Partial:
      RollBack(*target, journal);
      return settle(JournalRecovery::RolledBack);
    case Fit::Grown:
      settled.changeWhole = true;
      return setAside(SetAsideReason::ForeignFile);
    case Fit::Foreign:
      break;
  }
  return setAside(SetAsideReason::ForeignFile);
}

// A journal of an earlier layout: settled, then removed (or set aside).
JournalSettlement SettleEarlierLayout(FileSystem& files, const std::filesystem::path& file,
                                      const std::filesystem::path& path, Parsed parsed,
                                      const Journal& journal) {
  JournalSettlement settled;
  if (parsed == Parsed::Whole && journal.bound) {
    settled.owner = journal.owner;
  }
  const auto setAside = [&](SetAsideReason reason) {
    settled.outcome = JournalRecovery::SetAside;
    settled.reason = reason;
    settled.setAsideAs = SetAside(files, path);
    return settled;
  };
  if (parsed == Parsed::NotOurs) {
    return setAside(SetAsideReason::UnknownJournal);
  }
  if (parsed == Parsed::Damaged) {
    RemoveDurably(files, path);
    settled.outcome = JournalRecovery::Discarded;
    return settled;
  }
  if (!files.Exists(file)) {
    return setAside(SetAsideReason::FileGone);
  }
  {
    const auto target = files.OpenExisting(file);
    switch (FitOf(*target, journal)) {
      case Fit::Complete:
        settled.outcome = JournalRecovery::Kept;
        break;
      case Fit::Partial:
        RollBack(*target, journal);
        settled.outcome = JournalRecovery::RolledBack;
        break;
      case Fit::Grown:
        settled.changeWhole = true;
        return setAside(SetAsideReason::ForeignFile);
      case Fit::Foreign:
        return setAside(SetAsideReason::ForeignFile);
    }
  }
  RemoveDurably(files, path);
  return settled;
}

}  // namespace

std::filesystem::path JournalPathOf(const std::filesystem::path& file) {
  return WithSuffix(file, ".journal");
}

JournalSettlement RecoverFromJournal(FileSystem& files, const std::filesystem::path& file) {
  const auto path = JournalPathOf(file);
  if (!files.Exists(path)) {
    return {};
  }
  std::string data;
  Journal journal;
  Parsed parsed = Parsed::NotOurs;
  {
    const auto in = files.OpenForReading(path);
    const std::uint64_t size = in->Size();
    if (size <= kMaxJournal) {
      data = in->Read(0, static_cast<std::size_t>(size));
    }
  }
  if (data.starts_with(kMagicSettling)) {
    if (const auto header = ParseHeader(data)) {
      return SettleInPlace(files, file, path, data, *header);
    }
    parsed = Parsed::Damaged;  // the first block is written whole, or not at all
  } else {
    parsed = Parse(data, journal);
  }
  return SettleEarlierLayout(files, file, path, parsed, journal);
}

bool JournalUnsettled(FileSystem& files, const std::filesystem::path& file) {
  const auto path = JournalPathOf(file);
  if (!files.Exists(path)) {
    return false;
  }
  const auto header = ParseHeader(files.OpenForReading(path)->Read(0, kHeaderBlock));
  return !header || header->state == JournalRecovery::None;
}

void PatchUnderJournal(FileSystem& files, const std::filesystem::path& file, PatchFile& target,
                       const std::vector<FilePatch>& patches, std::uint64_t newSize,
                       const JournalOwner& owner) {
  if (owner.queueId.size() > kMaxOwnerId) {
    throw FileError("predolgo ime lastnika dnevnika sprememb: " + owner.queueId);
  }
  Journal journal;
  journal.bound = true;
  journal.identity = target.Identity();
  journal.owner = owner;
  journal.oldSize = target.Size();
  journal.newSize = newSize;
  const auto read = [&](std::uint64_t from, std::uint64_t to) {
    std::string bytes = target.Read(from, static_cast<std::size_t>(to - from));
    if (bytes.size() != to - from) {
      throw FileError("datoteka se je med branjem skrajšala: " + PathText(file));
    }
    return bytes;
  };
  const auto save = [&](std::uint64_t from, std::uint64_t to) {
    to = std::min(to, journal.oldSize);
    if (from < to) {
      journal.saved.push_back({from, read(from, to)});
    }
  };
  std::uint64_t first = std::min(newSize, journal.oldSize);
  for (const auto& patch : patches) {
    save(patch.offset, patch.offset + patch.bytes.size());
    journal.written.push_back(patch);
    first = std::min(first, patch.offset);
  }
  save(newSize, journal.oldSize);  // what a shorter file loses
  const std::uint64_t headEnd = std::min(first, kHeadGuard);
  const std::uint64_t nearStart = std::max(headEnd, first > kNearGuard ? first - kNearGuard : 0);
  for (const auto& [from, to] :
       {std::pair{std::uint64_t{0}, headEnd}, std::pair{nearStart, first}}) {
    if (from < to) {
      journal.guards.push_back({from, to - from, Crc(read(from, to))});
    }
  }
  const auto path = JournalPathOf(file);
  // The journal file stays from one change to the next: its folder entry
  // is flushed once, when it is made. The caller settled the one there.
  std::unique_ptr<PatchFile> out;
  std::optional<Header> previous;
  bool made = false;
  std::filesystem::path beside;  // where it is written first, when not in place
  if (files.Exists(path)) {
    try {
      out = files.OpenExisting(path);
      previous = ParseHeader(out->Read(0, kHeaderBlock));
    } catch (const FileError&) {
      // Written by another user's program, and this one may not write it:
      // the new one is written beside it and renamed over it once flushed,
      // so that one of the two always lies in its place.
      try {
        previous = ParseHeader(files.OpenForReading(path)->Read(0, kHeaderBlock));
      } catch (const FileError&) {
        // Not even readable: nothing to carry on.
      }
      beside = WithSuffix(path, ".nov");
      out = files.Create(beside);
    }
  } else {
    out = files.Create(path);
    made = true;
  }
  Header header;
  header.owner = owner;
  if (previous) {
    CarryOn(*previous, header);
  }
  const std::string body = Serialized(journal);
  header.bodyLength = body.size();
  header.bodyCrc = BodyCrc(body);
  // Written over the one before without emptying the file first: its
  // header block stays whole until the new one replaces it, and a body cut
  // short fails the header's checksum of it.
  out->WriteAt(0, HeaderBlock(header) + body);
  out->Sync();
  if (!beside.empty()) {
    files.Rename(beside, path);
  }
  if (made || !beside.empty()) {
    files.SyncFolder(FolderOf(file));
  }
  const auto settle = [&](JournalRecovery outcome) {
    out->WriteAt(kStateAt, std::string(1, StateByte(outcome, false)));
  };
  try {
    for (const auto& patch : patches) {
      target.WriteAt(patch.offset, patch.bytes);
    }
    // An append's last piece already ends the file: nothing comes between
    // the last byte and the flush then (a truncation also moves the time of
    // change, even to the same length).
    if (target.Size() != newSize) {
      target.Truncate(newSize);
    }
    target.Sync();
  } catch (...) {
    try {
      RollBack(target, journal);
      settle(JournalRecovery::RolledBack);
    } catch (...) {
      // The journal stays unsettled; the next opening rolls back from it.
    }
    throw;
  }
  // Settled, not flushed: a power cut that takes the mark leaves the
  // journal to be settled again, to the same outcome, by whoever comes next.
  settle(JournalRecovery::Kept);
}

}  // namespace quorin
