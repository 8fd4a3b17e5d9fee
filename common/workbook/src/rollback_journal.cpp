/*
 * Keeps an in-place change undoable by saving the old size and the bytes about to be overwritten,
 * in memory and in a flushed journal beside the file. The constructor must return before the
 * target is changed. Commit then makes the change final; destruction without it restores the
 * target from memory, and after a crash RecoverFromJournal restores it from the journal.
 */
#include "quorin/rollback_journal.h"

#include <zlib.h>

#include <cstring>

#include "quorin/durable_file.h"

namespace quorin {
namespace {

// The journal is this tag, the old size (8 bytes), the region count (4), then offset (8), length
// (8) and bytes for each region, and last a CRC-32 (4) of everything before it. Numbers are
// little-endian; with no regions it is 24 bytes.
constexpr std::string_view kMagic = "QRNJRNL1";
// A journal holds a few kilobytes (the end of a part and a zip directory);
// anything far larger is not one of ours.
constexpr std::uint64_t kMaxJournal = std::uint64_t{256} << 20;

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void PutU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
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

struct Parsed {
  std::uint64_t oldSize = 0;
  std::vector<std::pair<std::uint64_t, std::string>> regions;
};

// Nothing when the journal is damaged.
std::optional<Parsed> Parse(std::string_view data) {
  if (data.size() < kMagic.size() + 8 + 4 + 4 || data.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const std::size_t body = data.size() - 4;
  if (Crc(data.substr(0, body)) != GetLe(data, body, 4)) {
    return std::nullopt;
  }
  Parsed parsed;
  std::size_t at = kMagic.size();
  parsed.oldSize = GetLe(data, at, 8);
  const auto count = GetLe(data, at + 8, 4);
  at += 12;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (body - at < 16) {
      return std::nullopt;
    }
    const std::uint64_t offset = GetLe(data, at, 8), length = GetLe(data, at + 8, 8);
    at += 16;
    // Subtracting keeps a huge length from wrapping the sum at + length; at never passes body.
    if (length > body - at) {
      return std::nullopt;
    }
    parsed.regions.emplace_back(offset, std::string(data.substr(at, length)));
    at += length;
  }
  if (at != body) {
    return std::nullopt;
  }
  return parsed;
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

void Apply(PatchFile& target, std::uint64_t oldSize,
           const std::vector<std::pair<std::uint64_t, std::string>>& regions) {
  // Offsets and size are absolute, so a rollback cut short can be run again from the start with
  // the same result.
  for (const auto& [offset, bytes] : regions) {
    target.WriteAt(offset, bytes);
  }
  target.Truncate(oldSize);
  target.Sync();
}

}  // namespace

std::string PatchFile::Read(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  out.resize(ReadAt(offset, out.data(), size));
  return out;
}

std::filesystem::path JournalPathOf(const std::filesystem::path& file) {
  return file.parent_path() / (file.filename().string() + ".journal");
}

JournalRecovery RecoverFromJournal(PatchFiles& files, const std::filesystem::path& file) {
  const auto journal = JournalPathOf(file);
  if (!files.Exists(journal)) {
    return JournalRecovery::None;
  }
  std::optional<Parsed> parsed;
  {
    // Closed at the end of this block, because Windows would refuse to remove the journal while it
    // is open.
    const auto in = files.OpenExisting(journal);
    const std::uint64_t size = in->Size();
    if (size <= kMaxJournal) {
      parsed = Parse(in->Read(0, static_cast<std::size_t>(size)));
    }
  }
  if (parsed && files.Exists(file)) {
    const auto target = files.OpenExisting(file);
    Apply(*target, parsed->oldSize, parsed->regions);
  }
  // Only after Apply has flushed the target, since the journal holds the last copy of the old
  // bytes.
  files.Remove(journal);
  files.SyncFolder(FolderOf(file));
  return parsed ? JournalRecovery::RolledBack : JournalRecovery::Discarded;
}

RollbackJournal::RollbackJournal(PatchFiles& files, const std::filesystem::path& file,
                                 PatchFile& target, const std::vector<Region>& regions)
    : files_(files), file_(file), journal_(JournalPathOf(file)), target_(target) {
  oldSize_ = target.Size();
  std::string data(kMagic);
  PutU64(data, oldSize_);
  PutU32(data, static_cast<std::uint32_t>(regions.size()));
  for (const Region& region : regions) {
    const std::uint64_t length =
        region.offset >= oldSize_ ? 0 : std::min(region.length, oldSize_ - region.offset);
    std::string bytes = target.Read(region.offset, static_cast<std::size_t>(length));
    if (bytes.size() != length) {
      throw FileError("datoteka se je med branjem skrajšala: " + file.string());
    }
    PutU64(data, region.offset);
    PutU64(data, length);
    data += bytes;
    saved_.emplace_back(region.offset, std::move(bytes));
  }
  PutU32(data, Crc(data));
  {
    // The journal's content and its folder entry must both be on disk before the caller touches
    // the target.
    const auto out = files_.Create(journal_);
    out->WriteAt(0, data);
    out->Sync();
  }
  files_.SyncFolder(FolderOf(file_));
}

RollbackJournal::~RollbackJournal() {
  if (done_) {
    return;
  }
  try {
    Apply(target_, oldSize_, saved_);
    files_.Remove(journal_);
    files_.SyncFolder(FolderOf(file_));
  } catch (...) {
    // The journal stays; the next append rolls back from it.
  }
}

void RollbackJournal::Commit() {
  // Flushed while the journal still exists; the other order could leave a half-written file after
  // a crash with nothing to undo it.
  target_.Sync();
  files_.Remove(journal_);
  files_.SyncFolder(FolderOf(file_));
  // Set last, so an exception from any step above makes the destructor roll back.
  done_ = true;
}

}  // namespace quorin
