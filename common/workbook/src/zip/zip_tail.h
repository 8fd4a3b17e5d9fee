// In-place appends to one entry of a zip archive (the sheet part of an
// .xlsx, content.xml of an .ods) at a cost that does not grow with it.
//
// The entry is the last one before the central directory (but for a few
// small entries of ours right after it, which change with every append and
// are written again after its new end), and its deflated data hold a flush
// point: the compressor was fully flushed there
// (byte-aligned, no back-reference across it), so the data after it can be
// inflated alone. What lies after the flush point (the "tail", for a sheet
// the end of its rows and the rest of the part) is small. An append
// deflates the new bytes and the tail again after the flush point, moves
// the flush point past the new bytes, combines the entry's CRC-32 from its
// pieces (crc32_combine) and writes the central directory again; the rest
// of the file stays as it is.
//
// The entry's CRC and sizes are kept in a data descriptor after its data
// (its local header leaves them zero), so that all an append changes lies
// in one run of bytes from the flush point to the end of the file, written
// at once. A slot changed with it keeps its CRC-32 (its blanks are chosen
// so), so a process killed between the two writes leaves a file that every
// zip reader opens, with the new bytes or without them.
//
// Where the flush point is (and a short note of the caller's, such as the
// number of the last row) is kept in an extra field of the entry in the
// central directory, which readers ignore. Before an append everything is
// checked against the data: the entry is last, the flush point ends in the
// marks of a full flush, the tail inflates to its end, sizes and CRC agree.
// A file that fails any check (made elsewhere, or rewritten by another
// program since) gets the full rewrite, which puts the entry last with a
// fresh flush point (RewriteWithFlushPoint).
//
// Stateless functions; the caller holds the inter-program lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/file_system.h"
#include "quorin/workbook_format.h"
#include "zip/zip_error.h"

namespace quorin::workbook {

struct ZipEntryRecord {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0, localOffset = 0;
  std::size_t recordOffset = 0, recordLength = 0;  // in ZipDirectory::central
  std::size_t extraOffset = 0, extraLength = 0;    // in ZipDirectory::central
};

struct ZipDirectory {
  std::uint64_t centralOffset = 0;
  std::string central;  // the central directory as it is on disk
  std::string end;      // the end of central directory record with the comment
  std::vector<ZipEntryRecord> entries;
  // Exact, then without regard to case (as the zip formats look parts up).
  const ZipEntryRecord* Find(std::string_view name) const;
};

// The directory of a zip file without zip64 extensions, read from its end.
// Nothing when it is not such a file or its directory is inconsistent.
std::optional<ZipDirectory> ReadZipDirectory(PatchFile& file);

// The uncompressed bytes of a small entry (stored or deflated), checked
// against its CRC; nothing when it is missing, larger than `maxBytes` or
// damaged.
std::optional<std::string> ReadZipEntry(PatchFile& file, const ZipDirectory& directory,
                                        std::string_view name, std::uint64_t maxBytes);

// Where an entry records its flush point, and its slot: a few bytes before
// the flush point kept stored (not compressed) in a block of their own, so
// that an append can change them in place (the <dimension> of a sheet).
struct FlushRecord {
  std::uint64_t flushOffset = 0;  // of the flush point, from the entry's data
  std::uint64_t headSize = 0;     // uncompressed bytes before the flush point
  std::uint32_t headCrc = 0;      // their CRC-32
  std::uint64_t slotOffset = 0;   // of the slot's bytes, from the entry's data; 0: no slot
  std::uint64_t slotStart = 0;    // of the slot in the uncompressed data
  std::uint32_t slotLength = 0;
  std::uint32_t beforeSlotCrc = 0;  // of the bytes before the slot
  std::uint32_t afterSlotCrc = 0;   // of the bytes from the slot's end to the flush point
  std::string note;                 // the caller's
};

struct ZipTail : FlushRecord {
  const ZipEntryRecord* entry = nullptr;  // in the directory it was found in
  std::uint64_t dataOffset = 0;           // of the entry's data in the file
  std::string slot;                       // the slot's bytes now
  std::string tail;                       // uncompressed bytes after the flush point
  // Small entries after the entry's data descriptor, in the order of the
  // file (the parts that change with every append, such as a table whose
  // range ends at the last row): an append writes them again after the
  // entry's new end.
  std::vector<const ZipEntryRecord*> trailing;
};

// The largest total of compressed bytes of the trailing entries that an
// append writes again each time.
inline constexpr std::uint64_t kMaxTrailing = std::uint64_t{1} << 20;

// A trailing entry's new content, given to AppendAtFlushPoint.
struct TrailingText {
  std::string name;  // as the directory spells it
  std::string text;  // uncompressed
};

// The flush point of `name` when the entry is last (but for trailing
// entries right after it) and everything agrees; nothing otherwise. A tail
// larger than `maxTail` counts as disagreeing.
std::optional<ZipTail> FindZipTail(PatchFile& file, const ZipDirectory& directory,
                                   std::string_view name, std::uint64_t maxTail);

// Puts `insert` at the flush point of the entry, then `tail` (usually
// tail.tail, possibly edited), moves the flush point past `insert`, puts
// `slot` (of the slot's length) in the slot's place when given, and records
// `note`, and the trailing entries after it (those named in `trailing` with
// their new content, the others as they are); under a rollback journal
// beside `path` for `owner`, committed before it returns. The slot's blanks (spaces and tabs) may
// come out swapped for each other, so that it keeps its old CRC-32: give it blanks only where
// either may stand, and some 40 of them or more. Throws ZipError (Write),
// before anything is written, when the entry would outgrow the zip format
// without zip64 or the slot's blanks cannot keep its CRC; FileError when
// writing fails.
void AppendAtFlushPoint(FileSystem& files, const std::filesystem::path& path, PatchFile& file,
                        const ZipDirectory& directory, const ZipTail& tail, std::string_view insert,
                        std::string_view newTail, std::string_view note,
                        const std::optional<std::string>& slot = std::nullopt,
                        const JournalOwner& owner = {},
                        const std::vector<TrailingText>& trailing = {});

// A byte range of an entry's uncompressed data left out by the rewrite.
struct ZipCut {
  std::uint64_t offset = 0, length = 0;
};

// The slot the rewrite puts at `at` (an offset in the source's data).
struct ZipSlot {
  std::uint64_t at = 0;
  std::string text;  // at most 65,535 bytes
};

// Writes `target` as `source` with the entry `name` moved to the end and
// deflated again with a flush point at `flushAt` (an offset in its
// uncompressed data, before `cuts`, which are sorted and leave it out) and
// `note`, at zlib compression `level`, with `slot` when given. The other entries are copied byte
// for byte. Throws
// ZipError (Read) when `source` is not such a zip, ZipError (Write)
// when writing fails.
void RewriteWithFlushPoint(FileSystem& files, const std::filesystem::path& source,
                           const std::filesystem::path& target, std::string_view name,
                           std::uint64_t flushAt, const std::vector<ZipCut>& cuts,
                           std::string_view note, int level = -1,
                           const std::optional<ZipSlot>& slot = std::nullopt);

}  // namespace quorin::workbook
