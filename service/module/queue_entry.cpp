/*
 * Turns queue entries into bytes and back. Frame wraps a payload in magic, header and checksum;
 * WholeEntryAt undoes that and answers nothing for bytes that fail a check, which lets
 * NextWholeEntry search past damaged stretches. Values inside a record's payload carry no tags, so
 * EncodeRecord and DecodeRecord must keep the same order.
 */
#include "queue_entry.h"

#include <zlib.h>

#include <cstring>

namespace quorin {

namespace queue_format {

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

// Starts at the last, highest byte: 2C 01 gives 1, then 1 * 256 + 44 = 300. Without the unsigned
// char cast a byte from 80 hex up could turn negative and set the bits above it. count may be at
// most 8.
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

std::uint32_t Checksum(std::string_view framed) {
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
  // The sum is taken before the trailer is added. A 3-byte payload makes an entry of 17 + 3 + 4 =
  // 24 bytes.
  PutU32(entry, Checksum(std::string_view(entry).substr(kMagic.size())));
  return entry;
}

std::optional<RecordQueue::Entry> WholeEntryAt(std::string_view bytes, std::uint64_t at) {
  // The first test keeps the unsigned subtraction from wrapping round when at lies past the end.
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
  // Compared with what header and trailer leave over: of 30 bytes, 9 remain, so a length of 10 is
  // refused.
  if (entry.length > RecordQueue::kMaxPayload ||
      bytes.size() - at - kHeaderSize - kTrailerSize < entry.length) {
    return std::nullopt;
  }
  const std::string_view framed = bytes.substr(at + kMagic.size(), 1 + 4 + 8 + entry.length);
  if (Checksum(framed) !=
      static_cast<std::uint32_t>(GetLittle(header + kHeaderSize + entry.length, 4))) {
    return std::nullopt;
  }
  // A view into bytes, so the entry is valid only while the caller keeps them.
  entry.payload = bytes.substr(at + kHeaderSize, entry.length);
  return entry;
}

std::uint64_t NextWholeEntry(std::string_view bytes, std::uint64_t from) {
  const std::string_view magic(kMagic.data(), kMagic.size());
  // An entry at from itself counts. The magic can also occur inside a payload or a damaged entry,
  // so a failed candidate moves the search on by a single byte.
  for (std::size_t at = bytes.find(magic, from); at != std::string_view::npos;
       at = bytes.find(magic, at + 1)) {
    if (WholeEntryAt(bytes, at)) {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace queue_format

using namespace queue_format;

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
  // Read back through int32 so that a negative part survives: -1 is written as FFFFFFFF.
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
    // Checked before the cast, with Decimal as the highest value taken: a type placed after it in
    // the enum needs this bound moved.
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

}  // namespace quorin
