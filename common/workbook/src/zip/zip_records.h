// The records of a zip file as the in-place append reads and writes them:
// signatures and sizes, little-endian fields, CRC-32s, the extra field that
// records a flush point, local headers, data descriptors, central records
// and the end record, and deflate and inflate of small pieces. Plain
// functions, no state.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "zip/zip_error.h"
#include "zip/zip_tail.h"

namespace quorin::workbook::zip_records {

inline constexpr std::uint32_t kEndSignature = 0x06054b50;

inline constexpr std::uint32_t kCentralSignature = 0x02014b50;

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;

inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

inline constexpr std::size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;

// After the entry's data: signature, CRC-32, compressed and uncompressed size.
inline constexpr std::size_t kDescriptorSize = 16;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001, kFlagDescriptor = 0x0008;

inline constexpr std::uint16_t kStored = 0, kDeflated = 8;

inline constexpr std::uint64_t kMaxCentral = std::uint64_t{64} << 20;

inline constexpr std::uint64_t kMax32 = 0xfffffffeu;

// The extra field that records the flush point: "Qq", then version 3, the
// FlushRecord's numbers in their order (u64 offsets and sizes, u32 CRCs and
// the slot's length), and the caller's note. Version 3: the entry's CRC and
// sizes are in a data descriptor after its data, not in its local header
// (files of version 2 get the full rewrite once).
inline constexpr std::uint16_t kFlushFieldId = 0x7151;

inline constexpr std::uint8_t kFlushFieldVersion = 3;

inline constexpr std::size_t kFlushFieldFixed = 1 + 8 + 8 + 4 + 8 + 8 + 4 + 4 + 4;

// The empty extra field that marks, in the central directory, an entry
// written after the flush-point entry on purpose (zip_tail.h): an entry
// that another program added there has none.
inline constexpr std::uint16_t kTrailingFieldId = 0x7152;

inline std::string TrailingField() {
  return std::string("\x52\x71\0\0", 4);
}

// A stored block's header at a byte boundary: not final, type 00, LEN, NLEN.
inline constexpr std::size_t kStoredHeader = 5;

inline constexpr std::size_t kChunk = std::size_t{1} << 20;

std::uint64_t Le(std::string_view data, std::size_t at, int bytes);

void SetLe(std::string& data, std::size_t at, std::uint64_t value, int bytes);

void PutLe(std::string& out, std::uint64_t value, int bytes);

std::uint32_t Crc(std::uint32_t crc, std::string_view data);

std::uint32_t Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize);

// The extra fields of a record without the flush point's and the trailing
// mark, plus `field`.
std::string ExtraWith(std::string_view extra, std::string_view field);

std::optional<std::string_view> FlushField(std::string_view extra);

// Whether the extra fields hold one with id `wanted`.
bool HasField(std::string_view extra, std::uint16_t wanted);

std::string MakeFlushField(const FlushRecord& record);

FlushRecord ParseFlushField(std::string_view field);

std::string StoredHeader(std::size_t length);

// The CRC-32 of the bytes before the flush point, from its pieces.
std::uint32_t HeadCrc(const FlushRecord& record, std::string_view slot);

// A central directory record of `entry` with new sizes, CRC, offset and
// extra fields (and flags, when given).
std::string Rewritten(const ZipDirectory& directory, const ZipEntryRecord& entry, std::uint32_t crc,
                      std::uint64_t compressedSize, std::uint64_t size, std::uint64_t localOffset,
                      std::string_view extra, std::optional<std::uint16_t> flags = std::nullopt);

std::string Descriptor(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size);

// `wanted` with some of its blanks (spaces and tabs) swapped for each other
// so that its CRC-32 is `crc`; nothing when its blanks cannot reach it. The
// CRC is affine over the bits, so each swap moves it by a fixed amount, and
// a set of swaps that adds up to the difference is found by elimination
// (over the first 64 blanks: 32 independent swaps are enough).
std::optional<std::string> WithCrc(std::string wanted, std::uint32_t crc);

std::string EndRecord(const ZipDirectory& directory, std::uint64_t centralSize,
                      std::uint64_t centralOffset);

// Raw deflate of `data`: ended with a full flush (byte-aligned, the next
// bytes inflate alone) or finished.
std::string Deflate(std::string_view data, bool finish);

// Inflates raw deflate data that must end exactly at the end of `data`.
std::optional<std::string> InflateWhole(std::string_view data, std::uint64_t maxBytes);

struct LocalHeader {
  std::uint64_t dataOffset = 0;
  std::string fixed;  // the 30 bytes
};

std::optional<LocalHeader> ReadLocal(PatchFile& file, const ZipEntryRecord& entry);

}  // namespace quorin::workbook::zip_records
