#include "zip/zip_tail.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "zip/rollback_journal.h"

namespace quorin::workbook {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;
// After the entry's data: signature, CRC-32, compressed and uncompressed size.
constexpr std::size_t kDescriptorSize = 16;
constexpr std::uint16_t kFlagEncrypted = 0x0001, kFlagDescriptor = 0x0008;
constexpr std::uint16_t kStored = 0, kDeflated = 8;
constexpr std::uint64_t kMaxCentral = std::uint64_t{64} << 20;
constexpr std::uint64_t kMax32 = 0xfffffffeu;

// The extra field that records the flush point: "Qq", then version 3, the
// FlushRecord's numbers in their order (u64 offsets and sizes, u32 CRCs and
// the slot's length), and the caller's note. Version 3: the entry's CRC and
// sizes are in a data descriptor after its data, not in its local header
// (files of version 2 get the full rewrite once).
constexpr std::uint16_t kFlushFieldId = 0x7151;
constexpr std::uint8_t kFlushFieldVersion = 3;
constexpr std::size_t kFlushFieldFixed = 1 + 8 + 8 + 4 + 8 + 8 + 4 + 4 + 4;
// A stored block's header at a byte boundary: not final, type 00, LEN, NLEN.
constexpr std::size_t kStoredHeader = 5;

constexpr std::size_t kChunk = std::size_t{1} << 20;

std::uint64_t Le(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void SetLe(std::string& data, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    data[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

std::uint32_t Crc(std::uint32_t crc, std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::uint32_t Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
  // zlib takes the length as a z_off_t, a 32-bit long on Windows (and its
  // crc32_combine64 too): longer data are passed over in steps, each one
  // moving the first CRC along (combining with a CRC of 0 does just that).
  constexpr std::uint64_t kStep = static_cast<std::uint64_t>(std::numeric_limits<z_off_t>::max());
  uLong crc = first;
  for (; secondSize > kStep; secondSize -= kStep)
    crc = crc32_combine(crc, 0, static_cast<z_off_t>(kStep));
  return static_cast<std::uint32_t>(crc32_combine(crc, second, static_cast<z_off_t>(secondSize)));
}

// The extra fields of a record without the flush point's, plus `field`.
std::string ExtraWith(std::string_view extra, std::string_view field) {
  std::string out;
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto id = static_cast<std::uint16_t>(Le(extra, at, 2));
    const auto length = static_cast<std::size_t>(Le(extra, at + 2, 2));
    if (at + 4 + length > extra.size()) {
      break;  // a broken last field is dropped
    }
    if (id != kFlushFieldId) {
      out.append(extra.substr(at, 4 + length));
    }
    at += 4 + length;
  }
  return out + std::string(field);
}

std::optional<std::string_view> FlushField(std::string_view extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto id = static_cast<std::uint16_t>(Le(extra, at, 2));
    const auto length = static_cast<std::size_t>(Le(extra, at + 2, 2));
    if (at + 4 + length > extra.size()) {
      return std::nullopt;
    }
    if (id == kFlushFieldId) {
      return extra.substr(at + 4, length);
    }
    at += 4 + length;
  }
  return std::nullopt;
}

std::string MakeFlushField(const FlushRecord& record) {
  if (record.note.size() > 0xffff - kFlushFieldFixed) {
    throw WorkbookWriteError("zapis mesta za dodajanje je predolg");
  }
  std::string field;
  PutLe(field, kFlushFieldId, 2);
  PutLe(field, kFlushFieldFixed + record.note.size(), 2);
  PutLe(field, kFlushFieldVersion, 1);
  PutLe(field, record.flushOffset, 8);
  PutLe(field, record.headSize, 8);
  PutLe(field, record.headCrc, 4);
  PutLe(field, record.slotOffset, 8);
  PutLe(field, record.slotStart, 8);
  PutLe(field, record.slotLength, 4);
  PutLe(field, record.beforeSlotCrc, 4);
  PutLe(field, record.afterSlotCrc, 4);
  field += record.note;
  return field;
}

FlushRecord ParseFlushField(std::string_view field) {
  FlushRecord record;
  record.flushOffset = Le(field, 1, 8);
  record.headSize = Le(field, 9, 8);
  record.headCrc = static_cast<std::uint32_t>(Le(field, 17, 4));
  record.slotOffset = Le(field, 21, 8);
  record.slotStart = Le(field, 29, 8);
  record.slotLength = static_cast<std::uint32_t>(Le(field, 37, 4));
  record.beforeSlotCrc = static_cast<std::uint32_t>(Le(field, 41, 4));
  record.afterSlotCrc = static_cast<std::uint32_t>(Le(field, 45, 4));
  record.note = std::string(field.substr(kFlushFieldFixed));
  return record;
}

std::string StoredHeader(std::size_t length) {
  std::string header(1, '\0');
  PutLe(header, length, 2);
  PutLe(header, ~length & 0xffff, 2);
  return header;
}

// The CRC-32 of the bytes before the flush point, from its pieces.
std::uint32_t HeadCrc(const FlushRecord& record, std::string_view slot) {
  if (record.slotOffset == 0) {
    return record.headCrc;
  }
  return Combine(Combine(record.beforeSlotCrc, Crc(0, slot), slot.size()), record.afterSlotCrc,
                 record.headSize - record.slotStart - record.slotLength);
}

// A central directory record of `entry` with new sizes, CRC, offset and
// extra fields (and flags, when given).
std::string Rewritten(const ZipDirectory& directory, const ZipEntryRecord& entry, std::uint32_t crc,
                      std::uint64_t compressedSize, std::uint64_t size, std::uint64_t localOffset,
                      std::string_view extra, std::optional<std::uint16_t> flags = std::nullopt) {
  std::string record = directory.central.substr(entry.recordOffset, kCentralSize);
  const auto nameLength = static_cast<std::size_t>(Le(record, 28, 2));
  const auto commentLength = static_cast<std::size_t>(Le(record, 32, 2));
  if (flags) {
    SetLe(record, 8, *flags, 2);
  }
  SetLe(record, 16, crc, 4);
  SetLe(record, 20, compressedSize, 4);
  SetLe(record, 24, size, 4);
  SetLe(record, 30, extra.size(), 2);
  SetLe(record, 42, localOffset, 4);
  record += directory.central.substr(entry.recordOffset + kCentralSize, nameLength);
  record += extra;
  record += directory.central.substr(entry.extraOffset + entry.extraLength, commentLength);
  return record;
}

std::string Descriptor(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size) {
  std::string descriptor;
  PutLe(descriptor, kDescriptorSignature, 4);
  PutLe(descriptor, crc, 4);
  PutLe(descriptor, compressedSize, 4);
  PutLe(descriptor, size, 4);
  return descriptor;
}

// `wanted` with some of its blanks (spaces and tabs) swapped for each other
// so that its CRC-32 is `crc`; nothing when its blanks cannot reach it. The
// CRC is affine over the bits, so each swap moves it by a fixed amount, and
// a set of swaps that adds up to the difference is found by elimination
// (over the first 64 blanks: 32 independent swaps are enough).
std::optional<std::string> WithCrc(std::string wanted, std::uint32_t crc) {
  std::vector<std::size_t> blanks;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == ' ' || wanted[i] == '\t') {
      wanted[i] = ' ';
      if (blanks.size() < 64) {
        blanks.push_back(i);
      }
    }
  }
  const std::uint32_t base = Crc(0, wanted);
  // change[bit], swaps[bit]: a set of swaps (a bit per blank) whose CRC
  // change has `bit` as its highest bit; 0 where there is none yet.
  std::uint32_t change[32] = {};
  std::uint64_t swaps[32] = {};
  for (std::size_t k = 0; k < blanks.size(); ++k) {
    std::string swapped = wanted;
    swapped[blanks[k]] = '\t';
    std::uint32_t moved = Crc(0, swapped) ^ base;
    std::uint64_t set = std::uint64_t{1} << k;
    for (int bit = 31; bit >= 0 && moved != 0; --bit) {
      if ((moved >> bit & 1) == 0) {
        continue;
      }
      if (change[bit] == 0) {
        change[bit] = moved;
        swaps[bit] = set;
        break;
      }
      moved ^= change[bit];
      set ^= swaps[bit];
    }
  }
  std::uint32_t missing = base ^ crc;
  std::uint64_t chosen = 0;
  for (int bit = 31; bit >= 0 && missing != 0; --bit) {
    if ((missing >> bit & 1) == 0) {
      continue;
    }
    if (change[bit] == 0) {
      return std::nullopt;
    }
    missing ^= change[bit];
    chosen ^= swaps[bit];
  }
  for (std::size_t k = 0; k < blanks.size(); ++k) {
    if ((chosen >> k & 1) != 0) {
      wanted[blanks[k]] = '\t';
    }
  }
  return wanted;
}

std::string EndRecord(const ZipDirectory& directory, std::uint64_t centralSize,
                      std::uint64_t centralOffset) {
  std::string end = directory.end;
  SetLe(end, 12, centralSize, 4);
  SetLe(end, 16, centralOffset, 4);
  return end;
}

// Raw deflate of `data`: ended with a full flush (byte-aligned, the next
// bytes inflate alone) or finished.
std::string Deflate(std::string_view data, bool finish) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw WorkbookWriteError("stiskanje ni mogoče");
  }
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, finish ? Z_FINISH : Z_FULL_FLUSH);
  const bool ok = finish ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (!ok) {
    throw WorkbookWriteError("stiskanje ni uspelo");
  }
  return out;
}

// Inflates raw deflate data that must end exactly at the end of `data`.
std::optional<std::string> InflateWhole(std::string_view data, std::uint64_t maxBytes) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[64 * 1024];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > maxBytes || (result == Z_BUF_ERROR && stream.avail_in == 0)) {
      break;
    }
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && out.size() <= maxBytes;
  inflateEnd(&stream);
  if (!whole) {
    return std::nullopt;
  }
  return out;
}

struct LocalHeader {
  std::uint64_t dataOffset = 0;
  std::string fixed;  // the 30 bytes
};

std::optional<LocalHeader> ReadLocal(PatchFile& file, const ZipEntryRecord& entry) {
  LocalHeader local;
  local.fixed = file.Read(entry.localOffset, kLocalSize);
  if (local.fixed.size() != kLocalSize || Le(local.fixed, 0, 4) != kLocalSignature) {
    return std::nullopt;
  }
  const auto nameLength = Le(local.fixed, 26, 2), extraLength = Le(local.fixed, 28, 2);
  if (nameLength != entry.name.size() ||
      file.Read(entry.localOffset + kLocalSize, entry.name.size()) != entry.name) {
    return std::nullopt;
  }
  local.dataOffset = entry.localOffset + kLocalSize + nameLength + extraLength;
  return local;
}

}  // namespace

const ZipEntryRecord* ZipDirectory::Find(std::string_view name) const {
  for (const auto& entry : entries) {
    if (entry.name == name) {
      return &entry;
    }
  }
  for (const auto& entry : entries) {
    if (EqualsNoCase(entry.name, name)) {
      return &entry;
    }
  }
  return nullptr;
}

std::optional<ZipDirectory> ReadZipDirectory(PatchFile& file) {
  const std::uint64_t size = file.Size();
  if (size < kEndSize) {
    return std::nullopt;
  }
  const std::uint64_t window = std::min<std::uint64_t>(size, kEndSize + 0xffff);
  const std::string tail = file.Read(size - window, static_cast<std::size_t>(window));
  if (tail.size() != window) {
    return std::nullopt;
  }
  std::optional<std::size_t> at;
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (Le(tail, i, 4) == kEndSignature && i + kEndSize + Le(tail, i + 20, 2) == tail.size()) {
      at = i;
      break;
    }
  }
  if (!at) {
    return std::nullopt;
  }
  ZipDirectory directory;
  directory.end = tail.substr(*at);
  const std::string_view end = directory.end;
  const std::uint64_t endOffset = size - window + *at;
  const auto count = Le(end, 10, 2);
  const auto centralSize = Le(end, 12, 4);
  directory.centralOffset = Le(end, 16, 4);
  if (Le(end, 4, 2) != 0 || Le(end, 6, 2) != 0 || Le(end, 8, 2) != count || count == 0xffff ||
      centralSize == 0xffffffffu || directory.centralOffset == 0xffffffffu ||
      centralSize > kMaxCentral || directory.centralOffset + centralSize != endOffset) {
    return std::nullopt;
  }
  if (endOffset >= 20 && Le(file.Read(endOffset - 20, 4), 0, 4) == kZip64LocatorSignature) {
    return std::nullopt;
  }
  directory.central = file.Read(directory.centralOffset, static_cast<std::size_t>(centralSize));
  if (directory.central.size() != centralSize) {
    return std::nullopt;
  }
  const std::string_view central = directory.central;
  std::size_t position = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (position + kCentralSize > central.size() || Le(central, position, 4) != kCentralSignature) {
      return std::nullopt;
    }
    ZipEntryRecord entry;
    entry.flags = static_cast<std::uint16_t>(Le(central, position + 8, 2));
    entry.method = static_cast<std::uint16_t>(Le(central, position + 10, 2));
    entry.crc = static_cast<std::uint32_t>(Le(central, position + 16, 4));
    entry.compressedSize = Le(central, position + 20, 4);
    entry.size = Le(central, position + 24, 4);
    const auto nameLength = static_cast<std::size_t>(Le(central, position + 28, 2));
    entry.extraLength = static_cast<std::size_t>(Le(central, position + 30, 2));
    const auto commentLength = static_cast<std::size_t>(Le(central, position + 32, 2));
    entry.localOffset = Le(central, position + 42, 4);
    if (entry.compressedSize == 0xffffffffu || entry.size == 0xffffffffu ||
        entry.localOffset == 0xffffffffu || Le(central, position + 34, 2) != 0) {
      return std::nullopt;
    }
    const std::size_t length = kCentralSize + nameLength + entry.extraLength + commentLength;
    if (position + length > central.size() || entry.localOffset >= directory.centralOffset) {
      return std::nullopt;
    }
    entry.name = std::string(central.substr(position + kCentralSize, nameLength));
    entry.recordOffset = position;
    entry.recordLength = length;
    entry.extraOffset = position + kCentralSize + nameLength;
    directory.entries.push_back(std::move(entry));
    position += length;
  }
  if (position != central.size()) {
    return std::nullopt;
  }
  return directory;
}

std::optional<std::string> ReadZipEntry(PatchFile& file, const ZipDirectory& directory,
                                        std::string_view name, std::uint64_t maxBytes) {
  const ZipEntryRecord* entry = directory.Find(name);
  if (entry == nullptr || entry->size > maxBytes || (entry->flags & kFlagEncrypted) != 0 ||
      entry->compressedSize > maxBytes + 1024) {
    return std::nullopt;
  }
  const auto local = ReadLocal(file, *entry);
  if (!local) {
    return std::nullopt;
  }
  const std::string data =
      file.Read(local->dataOffset, static_cast<std::size_t>(entry->compressedSize));
  if (data.size() != entry->compressedSize) {
    return std::nullopt;
  }
  std::optional<std::string> content;
  if (entry->method == kStored) {
    content = data;
  } else if (entry->method == kDeflated) {
    content = InflateWhole(data, maxBytes);
  }
  if (!content || content->size() != entry->size || Crc(0, *content) != entry->crc) {
    return std::nullopt;
  }
  return content;
}

std::optional<ZipTail> FindZipTail(PatchFile& file, const ZipDirectory& directory,
                                   std::string_view name, std::uint64_t maxTail) {
  const ZipEntryRecord* entry = directory.Find(name);
  if (entry == nullptr || entry->method != kDeflated || (entry->flags & kFlagEncrypted) != 0 ||
      (entry->flags & kFlagDescriptor) == 0) {
    return std::nullopt;
  }
  for (const auto& other : directory.entries) {
    if (&other != entry && other.localOffset >= entry->localOffset) {
      return std::nullopt;  // not the last entry
    }
  }
  const auto local = ReadLocal(file, *entry);
  if (!local ||
      local->dataOffset + entry->compressedSize + kDescriptorSize != directory.centralOffset ||
      (Le(local->fixed, 6, 2) & kFlagDescriptor) == 0 || Le(local->fixed, 14, 4) != 0 ||
      Le(local->fixed, 18, 4) != 0 || Le(local->fixed, 22, 4) != 0 ||
      file.Read(local->dataOffset + entry->compressedSize, kDescriptorSize) !=
          Descriptor(entry->crc, entry->compressedSize, entry->size)) {
    return std::nullopt;
  }
  const auto field = FlushField(
      std::string_view(directory.central).substr(entry->extraOffset, entry->extraLength));
  if (!field || field->size() < kFlushFieldFixed || Le(*field, 0, 1) != kFlushFieldVersion) {
    return std::nullopt;
  }
  ZipTail tail;
  static_cast<FlushRecord&>(tail) = ParseFlushField(*field);
  tail.entry = entry;
  tail.dataOffset = local->dataOffset;
  if (tail.flushOffset < 4 || tail.flushOffset > entry->compressedSize ||
      entry->compressedSize - tail.flushOffset > maxTail || tail.headSize > entry->size) {
    return std::nullopt;
  }
  if (tail.slotOffset != 0) {
    // The slot: a stored block of its own, before the flush point.
    if (tail.slotOffset < kStoredHeader || tail.slotLength > 0xffff ||
        tail.slotOffset + tail.slotLength + 4 > tail.flushOffset ||
        tail.slotStart + tail.slotLength > tail.headSize) {
      return std::nullopt;
    }
    const std::string slot = file.Read(tail.dataOffset + tail.slotOffset - kStoredHeader,
                                       kStoredHeader + tail.slotLength);
    if (slot.size() != kStoredHeader + tail.slotLength ||
        slot.substr(0, kStoredHeader) != StoredHeader(tail.slotLength)) {
      return std::nullopt;
    }
    tail.slot = slot.substr(kStoredHeader);
    if (HeadCrc(tail, tail.slot) != tail.headCrc) {
      return std::nullopt;
    }
  }
  // A full flush ends in an empty stored block: 00 00 FF FF.
  const std::string data =
      file.Read(tail.dataOffset + tail.flushOffset - 4,
                static_cast<std::size_t>(entry->compressedSize - tail.flushOffset + 4));
  if (data.size() != entry->compressedSize - tail.flushOffset + 4 ||
      data.substr(0, 4) != std::string_view("\0\0\xff\xff", 4)) {
    return std::nullopt;
  }
  auto inflated = InflateWhole(std::string_view(data).substr(4), maxTail);
  if (!inflated || tail.headSize + inflated->size() != entry->size ||
      Combine(tail.headCrc, Crc(0, *inflated), inflated->size()) != entry->crc) {
    return std::nullopt;
  }
  tail.tail = std::move(*inflated);
  return tail;
}

void AppendAtFlushPoint(FileSystem& files, const std::filesystem::path& path, PatchFile& file,
                        const ZipDirectory& directory, const ZipTail& tail, std::string_view insert,
                        std::string_view newTail, std::string_view note,
                        const std::optional<std::string>& slot) {
  const ZipEntryRecord& entry = *tail.entry;
  if (slot && (tail.slotOffset == 0 || slot->size() != tail.slotLength)) {
    throw WorkbookWriteError("polje v delu " + entry.name + " nima prostora za nov zapis");
  }
  // The slot keeps its CRC-32 (its blanks swapped to that end), so that the
  // entry's CRC does not depend on which of its versions is on the disk.
  std::optional<std::string> newSlot;
  if (slot) {
    newSlot = WithCrc(*slot, Crc(0, tail.slot));
    if (!newSlot) {
      throw WorkbookWriteError("polje v delu " + entry.name + " nima dovolj presledkov");
    }
  }
  const std::string head = insert.empty() ? std::string() : Deflate(insert, false);
  const std::string rest = Deflate(newTail, true);
  FlushRecord record = tail;
  record.note = std::string(note);
  record.flushOffset = tail.flushOffset + head.size();
  record.headSize = tail.headSize + insert.size();
  record.afterSlotCrc = Combine(tail.afterSlotCrc, Crc(0, insert), insert.size());
  record.headCrc = tail.slotOffset != 0 ? HeadCrc(record, newSlot ? *newSlot : tail.slot)
                                        : Combine(tail.headCrc, Crc(0, insert), insert.size());
  const std::uint64_t flushOffset = record.flushOffset;
  const std::uint64_t headSize = record.headSize;
  const std::uint32_t crc = Combine(record.headCrc, Crc(0, newTail), newTail.size());
  const std::uint64_t compressedSize = flushOffset + rest.size();
  const std::uint64_t size = headSize + newTail.size();
  const std::uint64_t centralOffset = tail.dataOffset + compressedSize + kDescriptorSize;
  if (compressedSize > kMax32 || size > kMax32 || centralOffset > kMax32) {
    throw WorkbookWriteError("del " + entry.name + " bi bil prevelik za zip brez zip64");
  }

  std::string central;
  for (const auto& other : directory.entries) {
    if (&other == &entry) {
      const std::string_view oldExtra =
          std::string_view(directory.central).substr(entry.extraOffset, entry.extraLength);
      central += Rewritten(directory, entry, crc, compressedSize, size, entry.localOffset,
                           ExtraWith(oldExtra, MakeFlushField(record)));
    } else {
      central += directory.central.substr(other.recordOffset, other.recordLength);
    }
  }
  // Everything that changes the entry's data, CRC and sizes is one run of
  // bytes from the flush point to the end of the file (the data descriptor
  // and the directory come after the data), so a program stopped between
  // two writes leaves a file that opens with or without the new bytes. The
  // slot goes last: until then it says what it said before the append.
  const std::string after = head + rest + Descriptor(crc, compressedSize, size) + central +
                            EndRecord(directory, central.size(), centralOffset);
  const std::uint64_t at = tail.dataOffset + tail.flushOffset;

  std::vector<FilePatch> patches{{at, after}};
  if (newSlot) {
    patches.push_back({tail.dataOffset + tail.slotOffset, *newSlot});
  }
  PatchUnderJournal(files, path, file, patches, at + after.size());
}

void RewriteWithFlushPoint(FileSystem& files, const std::filesystem::path& source, const std::filesystem::path& target,
                           std::string_view name, std::uint64_t flushAt,
                           const std::vector<ZipCut>& cuts, std::string_view note, int level,
                           const std::optional<ZipSlot>& slot) {
  std::unique_ptr<PatchFile> in;
  std::optional<ZipDirectory> directory;
  try {
    in = files.OpenExisting(source);
    directory = ReadZipDirectory(*in);
  } catch (const FileError& e) {
    throw WorkbookReadError(e.what());
  }
  const ZipEntryRecord* entry = directory ? directory->Find(name) : nullptr;
  if (entry == nullptr || (entry->flags & kFlagEncrypted) != 0 ||
      (entry->method != kStored && entry->method != kDeflated)) {
    throw WorkbookReadError("del " + std::string(name) + " ni na voljo za preurejanje");
  }
  const auto local = ReadLocal(*in, *entry);
  if (!local) {
    throw WorkbookReadError("lokalna glava dela " + std::string(name) + " je poškodovana");
  }
  std::vector<const ZipEntryRecord*> order;
  for (const auto& other : directory->entries) {
    order.push_back(&other);
  }
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->localOffset < b->localOffset; });

  const auto out = files.Create(target);
  std::uint64_t position = 0;
  const auto write = [&](std::string_view bytes) {
    out->WriteAt(position, bytes);
    position += bytes.size();
  };
  std::vector<std::uint64_t> newOffsets(directory->entries.size());
  const auto indexOf = [&](const ZipEntryRecord* record) {
    return static_cast<std::size_t>(record - directory->entries.data());
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == entry) {
      continue;
    }
    const std::uint64_t from = order[i]->localOffset;
    const std::uint64_t to =
        i + 1 < order.size() ? order[i + 1]->localOffset : directory->centralOffset;
    newOffsets[indexOf(order[i])] = position;
    for (std::uint64_t at = from; at < to;) {
      const std::string chunk =
          in->Read(at, static_cast<std::size_t>(std::min<std::uint64_t>(to - at, kChunk)));
      if (chunk.empty()) {
        throw WorkbookReadError("arhiv je krajši, kot pravi njegov imenik");
      }
      write(chunk);
      at += chunk.size();
    }
  }

  // The entry: a local header that leaves the CRC and sizes to the data
  // descriptor after the data (so that appends never change the header),
  // then the data deflated again with the flush point.
  const std::uint64_t localOffset = position;
  newOffsets[indexOf(entry)] = localOffset;
  const auto flags = static_cast<std::uint16_t>(entry->flags | kFlagDescriptor);
  std::string header = local->fixed;
  SetLe(header, 6, flags, 2);
  SetLe(header, 8, kDeflated, 2);
  SetLe(header, 14, 0, 4);
  SetLe(header, 18, 0, 4);
  SetLe(header, 22, 0, 4);
  SetLe(header, 28, 0, 2);
  write(header + entry->name);
  const std::uint64_t dataOffset = position;

  z_stream deflater{};
  if (deflateInit2(&deflater, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw WorkbookWriteError("stiskanje ni mogoče");
  }
  struct DeflateEnd {
    z_stream* stream;
    ~DeflateEnd() { deflateEnd(stream); }
  } deflateEnd_{&deflater};
  std::string buffer(256 * 1024, '\0');
  const auto pump = [&](const char* data, std::size_t size, int flush) {
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    deflater.avail_in = static_cast<uInt>(size);
    do {
      deflater.next_out = reinterpret_cast<Bytef*>(buffer.data());
      deflater.avail_out = static_cast<uInt>(buffer.size());
      const int result = deflate(&deflater, flush);
      if (result == Z_STREAM_ERROR) {
        throw WorkbookWriteError("stiskanje ni uspelo");
      }
      write(std::string_view(buffer.data(), buffer.size() - deflater.avail_out));
    } while (deflater.avail_out == 0 || deflater.avail_in > 0);
  };
  std::uint64_t offset = 0;  // in the source's uncompressed data
  std::size_t cut = 0;
  bool flushed = false;
  std::uint64_t flushOffset = 0, headSize = 0, tailSize = 0;
  std::uint32_t headCrc = 0, tailCrc = 0, sourceCrc = 0;
  FlushRecord flush;
  flush.note = std::string(note);
  bool slotDone = !slot;
  if (slot && (slot->at >= flushAt || slot->text.size() > 0xffff)) {
    throw WorkbookWriteError("polje ni pred mestom za dodajanje v delu " + entry->name);
  }
  const auto flushHere = [&] {
    if (!slotDone && offset == slot->at) {
      // A stored block of its own, so that appends can change it in place.
      pump(nullptr, 0, Z_FULL_FLUSH);
      write(StoredHeader(slot->text.size()));
      flush.slotOffset = position - dataOffset;
      flush.slotStart = headSize;
      flush.slotLength = static_cast<std::uint32_t>(slot->text.size());
      flush.beforeSlotCrc = headCrc;
      write(slot->text);
      headCrc = Crc(headCrc, slot->text);
      headSize += slot->text.size();
      slotDone = true;
    }
    if (!flushed && offset == flushAt) {
      pump(nullptr, 0, Z_FULL_FLUSH);
      flushOffset = position - dataOffset;
      flushed = true;
    }
  };
  const auto take = [&](const char* data, std::size_t size) {
    sourceCrc = Crc(sourceCrc, std::string_view(data, size));
    while (size > 0) {
      flushHere();
      while (cut < cuts.size() && cuts[cut].offset + cuts[cut].length <= offset) {
        ++cut;
      }
      std::uint64_t stop = offset + size;
      if (cut < cuts.size() && cuts[cut].offset <= offset) {
        stop = std::min(stop, cuts[cut].offset + cuts[cut].length);  // inside a cut: skip
        const auto skip = static_cast<std::size_t>(stop - offset);
        data += skip;
        size -= skip;
        offset = stop;
        continue;
      }
      if (cut < cuts.size()) {
        stop = std::min(stop, cuts[cut].offset);
      }
      if (!flushed && flushAt > offset) {
        stop = std::min(stop, flushAt);
      }
      if (!slotDone && slot->at > offset) {
        stop = std::min(stop, slot->at);
      }
      const auto count = static_cast<std::size_t>(stop - offset);
      const std::string_view piece(data, count);
      if (flushed) {
        tailCrc = Crc(tailCrc, piece);
        tailSize += count;
      } else {
        headCrc = Crc(headCrc, piece);
        headSize += count;
        if (slotDone && slot) {
          flush.afterSlotCrc = Crc(flush.afterSlotCrc, piece);
        }
      }
      pump(data, count, Z_NO_FLUSH);
      data += count;
      size -= count;
      offset = stop;
    }
  };

  z_stream inflater{};
  if (entry->method == kDeflated && inflateInit2(&inflater, -15) != Z_OK) {
    throw WorkbookReadError("razširjanje ni mogoče");
  }
  struct InflateEnd {
    z_stream* stream;
    bool on;
    ~InflateEnd() {
      if (on) {
        inflateEnd(stream);
      }
    }
  } inflateEnd_{&inflater, entry->method == kDeflated};
  std::string inflated(256 * 1024, '\0');
  bool ended = entry->method == kStored;
  for (std::uint64_t at = 0; at < entry->compressedSize;) {
    const std::string chunk = in->Read(
        local->dataOffset + at,
        static_cast<std::size_t>(std::min<std::uint64_t>(entry->compressedSize - at, kChunk)));
    if (chunk.empty()) {
      throw WorkbookReadError("del " + entry->name + " je odrezan");
    }
    at += chunk.size();
    if (entry->method == kStored) {
      take(chunk.data(), chunk.size());
      continue;
    }
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    inflater.avail_in = static_cast<uInt>(chunk.size());
    while (inflater.avail_in > 0 && !ended) {
      inflater.next_out = reinterpret_cast<Bytef*>(inflated.data());
      inflater.avail_out = static_cast<uInt>(inflated.size());
      const int result = inflate(&inflater, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END) {
        throw WorkbookReadError("del " + entry->name + " je poškodovan");
      }
      take(inflated.data(), inflated.size() - inflater.avail_out);
      ended = result == Z_STREAM_END;
    }
  }
  flushHere();
  if (!ended || offset != entry->size || sourceCrc != entry->crc) {
    throw WorkbookReadError("del " + entry->name + " je poškodovan");
  }
  if (!flushed) {
    throw WorkbookWriteError("mesto za dodajanje je zunaj dela " + entry->name);
  }
  pump(nullptr, 0, Z_FINISH);
  flush.flushOffset = flushOffset;
  flush.headSize = headSize;
  flush.headCrc = headCrc;
  const std::uint64_t compressedSize = position - dataOffset;
  const std::uint64_t size = headSize + tailSize;
  const std::uint32_t crc = Combine(headCrc, tailCrc, tailSize);
  write(Descriptor(crc, compressedSize, size));

  std::string central;
  for (const auto& record : directory->entries) {
    const std::string_view oldExtra =
        std::string_view(directory->central).substr(record.extraOffset, record.extraLength);
    if (&record == entry) {
      std::string rewritten = Rewritten(*directory, record, crc, compressedSize, size, localOffset,
                                        ExtraWith(oldExtra, MakeFlushField(flush)), flags);
      SetLe(rewritten, 10, kDeflated, 2);
      central += rewritten;
    } else {
      central += Rewritten(*directory, record, record.crc, record.compressedSize, record.size,
                           newOffsets[indexOf(&record)], oldExtra);
    }
  }
  const std::uint64_t centralOffset = position;
  if (centralOffset + central.size() > kMax32 || compressedSize > kMax32 || size > kMax32) {
    throw WorkbookWriteError("arhiv bi bil prevelik za zip brez zip64");
  }
  write(central + EndRecord(*directory, central.size(), centralOffset));
}

}  // namespace quorin::workbook
