#include "zip/zip_records.h"

namespace quorin::workbook::zip_records {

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
    if (id != kFlushFieldId && id != kTrailingFieldId) {
      out.append(extra.substr(at, 4 + length));
    }
    at += 4 + length;
  }
  return out + std::string(field);
}

bool HasField(std::string_view extra, std::uint16_t wanted) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto id = static_cast<std::uint16_t>(Le(extra, at, 2));
    const auto length = static_cast<std::size_t>(Le(extra, at + 2, 2));
    if (at + 4 + length > extra.size()) {
      return false;
    }
    if (id == wanted) {
      return true;
    }
    at += 4 + length;
  }
  return false;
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
    throw ZipError(ZipFailure::Write, "zapis mesta za dodajanje je predolg");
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
                      std::string_view extra, std::optional<std::uint16_t> flags) {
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
    throw ZipError(ZipFailure::Write, "stiskanje ni mogoče");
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
    throw ZipError(ZipFailure::Write, "stiskanje ni uspelo");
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

}  // namespace quorin::workbook::zip_records
