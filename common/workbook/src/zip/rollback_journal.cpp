#include "zip/rollback_journal.h"

#include <zlib.h>

#include <algorithm>

namespace quorin {
namespace {

constexpr std::string_view kMagic = "QRNJRNL3";
// A journal holds a few kilobytes (the end of a part and a zip directory);
// anything far larger is not one of ours.
constexpr std::uint64_t kMaxJournal = std::uint64_t{256} << 20;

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

struct Journal {
  std::uint64_t oldSize = 0, newSize = 0;
  std::vector<FilePatch> saved;    // the old bytes
  std::vector<FilePatch> written;  // what the change writes
};

std::string Serialized(const Journal& journal) {
  std::string data(kMagic);
  PutLe(data, journal.oldSize, 8);
  PutLe(data, journal.newSize, 8);
  PutLe(data, journal.saved.size(), 4);
  for (const auto& region : journal.saved) {
    PutLe(data, region.offset, 8);
    PutLe(data, region.bytes.size(), 8);
    data += region.bytes;
  }
  PutLe(data, journal.written.size(), 4);
  for (const auto& piece : journal.written) {
    PutLe(data, piece.offset, 8);
    PutLe(data, piece.bytes.size(), 8);
    data += piece.bytes;
  }
  PutLe(data, Crc(data), 4);
  return data;
}

// Nothing when the journal is damaged.
std::optional<Journal> Parse(std::string_view data) {
  constexpr std::size_t kFixed = 8 + 8 + 8 + 4;
  if (data.size() < kFixed + 4 + 4) {
    return std::nullopt;
  }
  if (data.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const std::size_t body = data.size() - 4;
  if (Crc(data.substr(0, body)) != GetLe(data, body, 4)) {
    return std::nullopt;
  }
  Journal journal;
  journal.oldSize = GetLe(data, 8, 8);
  journal.newSize = GetLe(data, 16, 8);
  std::size_t at = kFixed;
  // Each region: u64 offset, u64 length, the bytes.
  const auto readRegions = [&](std::uint64_t count, std::vector<FilePatch>& into) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (body - at < 16) {
        return false;
      }
      const std::uint64_t offset = GetLe(data, at, 8), length = GetLe(data, at + 8, 8);
      at += 16;
      if (length > body - at) {
        return false;
      }
      into.push_back({offset, std::string(data.substr(at, length))});
      at += length;
    }
    return true;
  };
  if (!readRegions(GetLe(data, 24, 4), journal.saved) || body - at < 4) {
    return std::nullopt;
  }
  const auto pieces = GetLe(data, at, 4);
  at += 4;
  if (!readRegions(pieces, journal.written) || at != body) {
    return std::nullopt;
  }
  return journal;
}

// Whether the change the journal describes is all in the file: byte for
// byte (a piece may be written to keep the CRC-32 of the bytes it replaces,
// as a zip entry's slot is, so a checksum could not tell the two apart).
bool Complete(PatchFile& target, const Journal& journal) {
  if (target.Size() != journal.newSize) {
    return false;
  }
  return std::all_of(journal.written.begin(), journal.written.end(), [&](const FilePatch& piece) {
    return target.Read(piece.offset, piece.bytes.size()) == piece.bytes;
  });
}

void RollBack(PatchFile& target, const Journal& journal) {
  for (const auto& region : journal.saved) {
    target.WriteAt(region.offset, region.bytes);
  }
  target.Truncate(journal.oldSize);
  target.Sync();
}

}  // namespace

std::filesystem::path JournalPathOf(const std::filesystem::path& file) {
  return WithSuffix(file, ".journal");
}

JournalRecovery RecoverFromJournal(FileSystem& files, const std::filesystem::path& file) {
  const auto path = JournalPathOf(file);
  if (!files.Exists(path)) {
    return JournalRecovery::None;
  }
  std::optional<Journal> journal;
  {
    const auto in = files.OpenExisting(path);
    const std::uint64_t size = in->Size();
    if (size <= kMaxJournal) {
      journal = Parse(in->Read(0, static_cast<std::size_t>(size)));
    }
  }
  JournalRecovery result = JournalRecovery::Discarded;
  if (journal && files.Exists(file)) {
    const auto target = files.OpenExisting(file);
    result = JournalRecovery::None;
    if (!Complete(*target, *journal)) {
      RollBack(*target, *journal);
      result = JournalRecovery::RolledBack;
    }
  } else if (journal) {
    result = JournalRecovery::None;  // the file is gone: nothing to settle
  }
  files.Remove(path);
  files.SyncFolder(FolderOf(file));
  return result;
}

void PatchUnderJournal(FileSystem& files, const std::filesystem::path& file, PatchFile& target,
                       const std::vector<FilePatch>& patches, std::uint64_t newSize) {
  Journal journal;
  journal.oldSize = target.Size();
  journal.newSize = newSize;
  const auto save = [&](std::uint64_t from, std::uint64_t to) {
    to = std::min(to, journal.oldSize);
    if (from >= to) {
      return;
    }
    std::string bytes = target.Read(from, static_cast<std::size_t>(to - from));
    if (bytes.size() != to - from) {
      throw FileError("datoteka se je med branjem skrajšala: " + file.string());
    }
    journal.saved.push_back({from, std::move(bytes)});
  };
  for (const auto& patch : patches) {
    save(patch.offset, patch.offset + patch.bytes.size());
    journal.written.push_back(patch);
  }
  save(newSize, journal.oldSize);  // what a shorter file loses
  const auto path = JournalPathOf(file);
  {
    const auto out = files.Create(path);
    out->WriteAt(0, Serialized(journal));
    out->Sync();
  }
  // Also makes the removal of the previous journal durable.
  files.SyncFolder(FolderOf(file));
  try {
    for (const auto& patch : patches) {
      target.WriteAt(patch.offset, patch.bytes);
    }
    target.Truncate(newSize);
    target.Sync();
  } catch (...) {
    try {
      RollBack(target, journal);
      RemoveDurably(files, path);
    } catch (...) {
      // The journal stays; the next opening rolls back from it.
    }
    throw;
  }
  // The removal is flushed before anyone counts on the change: a journal
  // that a power cut brings back would otherwise stand for a later change
  // of the file that it never described.
  RemoveDurably(files, path);
}

}  // namespace quorin
