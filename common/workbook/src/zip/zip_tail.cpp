/*
 * Grows one deflated entry near the end of a zip file in place, from a flush point recorded in the
 * entry's extra field, without reading or writing the bulk of its data. ReadZipDirectory parses
 * the end record and central directory, FindZipTail checks the entry, its neighbours and the data
 * after the flush point, and AppendAtFlushPoint builds the new bytes in memory and hands them to
 * PatchUnderJournal. The reading functions answer a failed check with nothing, while the append
 * throws ZipError before it patches. A ZipTail points into the directory's entries, so the
 * directory must stay alive and unchanged as long as the tail is used.
 */
#include "zip/zip_tail.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

#include "quorin/file_system.h"
#include "quorin/text_util.h"
#include "zip/rollback_journal.h"
#include "zip/zip_error.h"
#include "zip/zip_records.h"

namespace quorin::workbook {

using namespace zip_records;  // the records the zip tail is made of

// The exact pass runs over all entries first, so an exact match late in the directory wins over an
// earlier name that differs only in case. Among duplicates the first in directory order is
// returned. The pointer leads into `entries` and dies when that vector changes.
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

// Accepts only a single-disk archive without zip64 whose records fit together to the byte;
// anything else gives nothing.
std::optional<ZipDirectory> ReadZipDirectory(PatchFile& file) {
  const std::uint64_t size = file.Size();
  if (size < kEndSize) {
    return std::nullopt;
  }
  // The end record is 22 bytes plus a comment of at most 65535, so it must start within the last
  // 65557 bytes.
  const std::uint64_t window = std::min<std::uint64_t>(size, kEndSize + 0xffff);
  const std::string tail = file.Read(size - window, static_cast<std::size_t>(window));
  if (tail.size() != window) {
    return std::nullopt;
  }
  std::optional<std::size_t> at;
  // Goes backwards from the last place where 22 bytes still fit, index 0 included. The comment
  // length must lead exactly to the end of the file, so a bare signature inside other bytes is not
  // enough.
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
  // Kept with the archive comment, because EndRecord later copies this string and changes only the
  // directory's size and offset.
  directory.end = tail.substr(*at);
  const std::string_view end = directory.end;
  const std::uint64_t endOffset = size - window + *at;
  const auto count = Le(end, 10, 2);
  const auto centralSize = Le(end, 12, 4);
  directory.centralOffset = Le(end, 16, 4);
  // Both disk numbers must be 0 and both entry counts equal; the all-ones values say that the real
  // number is in a zip64 record. The directory must also end where the end record starts: with
  // offset 1000 and size 200, the end record has to be at 1200.
  if (Le(end, 4, 2) != 0 || Le(end, 6, 2) != 0 || Le(end, 8, 2) != count || count == 0xffff ||
      centralSize == 0xffffffffu || directory.centralOffset == 0xffffffffu ||
      centralSize > kMaxCentral || directory.centralOffset + centralSize != endOffset) {
    return std::nullopt;
  }
  // A zip64 locator is 20 bytes long and stands directly before the end record, so it is looked
  // for even when the fields above hold ordinary values.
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
    // All ones again means that the value is in a zip64 extra field; the last test wants the entry
    // to start on disk 0.
    if (entry.compressedSize == 0xffffffffu || entry.size == 0xffffffffu ||
        entry.localOffset == 0xffffffffu || Le(central, position + 34, 2) != 0) {
      return std::nullopt;
    }
    const std::size_t length = kCentralSize + nameLength + entry.extraLength + commentLength;
    // The variable parts are bounded before the name is cut out, and a local header must start
    // before the directory.
    if (position + length > central.size() || entry.localOffset >= directory.centralOffset) {
      return std::nullopt;
    }
    entry.name = std::string(central.substr(position + kCentralSize, nameLength));
    // This offset and extraOffset count from the start of `directory.central`, not from the start
    // of the file.
    entry.recordOffset = position;
    entry.recordLength = length;
    entry.extraOffset = position + kCentralSize + nameLength;
    directory.entries.push_back(std::move(entry));
    position += length;
  }
  // Bytes left over after the last counted record mean that the count and the directory's size
  // disagree.
  if (position != central.size()) {
    return std::nullopt;
  }
  return directory;
}

std::optional<std::string> ReadZipEntry(PatchFile& file, const ZipDirectory& directory,
                                        std::string_view name, std::uint64_t maxBytes) {
  const ZipEntryRecord* entry = directory.Find(name);
  // Both sizes are bounded before any data is read, so a huge claimed size costs no memory. The
  // extra 1024 bytes allow for deflate making incompressible data slightly larger.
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
  // A method other than stored or deflated leaves `content` empty and ends here too. Size and CRC
  // are compared with the central record, not with the local header.
  if (!content || content->size() != entry->size || Crc(0, *content) != entry->crc) {
    return std::nullopt;
  }
  return content;
}

namespace {

// Whether every entry but `grown` agrees with its local header: the same
// method, CRC and sizes (in the header, or in the data descriptor after the
// data when the header leaves them to it), its data inside the archive
// before the next entry. An in-place append copies these records into the
// new directory unread, so a damaged one would be handed on with a fresh
// append behind it.
bool OthersMatchTheirLocalHeaders(PatchFile& file, const ZipDirectory& directory,
                                  const ZipEntryRecord& grown) {
  // The others lie before the grown entry (the caller checked that it is
  // last): usually a few kilobytes, read in one call.
  constexpr std::uint64_t kMaxPrefix = std::uint64_t{1} << 20;
  // When the grown entry starts beyond 1 MiB the prefix stays empty, and `read` goes to the file
  // each time. It also does so for ranges that reach past the prefix, such as those of entries
  // behind the grown one.
  const std::string prefix = grown.localOffset <= kMaxPrefix
                                 ? file.Read(0, static_cast<std::size_t>(grown.localOffset))
                                 : std::string();
  const auto read = [&](std::uint64_t at, std::uint64_t length) {
    if (at + length <= prefix.size()) {
      return prefix.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
    }
    return file.Read(at, static_cast<std::size_t>(length));
  };
  // Sorted by place in the file, since the directory may list entries in another order. The grown
  // entry stays in the list because its start bounds the entry before it.
  std::vector<const ZipEntryRecord*> order;
  for (const auto& entry : directory.entries) {
    order.push_back(&entry);
  }
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->localOffset < b->localOffset; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ZipEntryRecord& entry = *order[i];
    if (&entry == &grown) {
      continue;  // checked against its own descriptor and data
    }
    const std::uint64_t next =
        i + 1 < order.size() ? order[i + 1]->localOffset : directory.centralOffset;
    const std::string fixed = read(entry.localOffset, kLocalSize);
    if (fixed.size() != kLocalSize || Le(fixed, 0, 4) != kLocalSignature ||
        Le(fixed, 26, 2) != entry.name.size() ||
        read(entry.localOffset + kLocalSize, entry.name.size()) != entry.name ||
        Le(fixed, 8, 2) != entry.method) {
      return false;
    }
    const std::uint64_t dataOffset =
        entry.localOffset + kLocalSize + entry.name.size() + Le(fixed, 28, 2);
    // With a local header at 0, a 5-byte name and no extra field, the data start at 35; 100
    // compressed bytes then end at 135, and the next header may not start before that.
    if (dataOffset + entry.compressedSize > next) {
      return false;
    }
    const std::uint32_t crc = static_cast<std::uint32_t>(Le(fixed, 14, 4));
    const std::uint64_t compressed = Le(fixed, 18, 4), size = Le(fixed, 22, 4);
    if (crc == entry.crc && compressed == entry.compressedSize && size == entry.size) {
      continue;
    }
    // A header that disagrees with the directory is accepted only if it sets the descriptor flag
    // and leaves all three fields 0; one filled in partly or differently is refused.
    if ((Le(fixed, 6, 2) & kFlagDescriptor) == 0 || crc != 0 || compressed != 0 || size != 0) {
      return false;
    }
    // The descriptor, with its signature or without it.
    const std::uint64_t end = dataOffset + entry.compressedSize;
    const std::string descriptor = Descriptor(entry.crc, entry.compressedSize, entry.size);
    // The read stops at the next entry. `next - end` cannot wrap, as the data were found to end at
    // or before `next`. Without its signature the descriptor is 12 bytes, which is why the second
    // comparison skips the first 4.
    const std::string found = read(end, std::min<std::uint64_t>(kDescriptorSize, next - end));
    if (!found.starts_with(descriptor) &&
        !found.starts_with(std::string_view(descriptor).substr(4))) {
      return false;
    }
  }
  return true;
}

// Whether the entries after the grown one follow it without a gap from
// `from` to the directory, each small, with its CRC and sizes in its local
// header (the only layout an append writes them in), and marked as put
// there by us.
bool TrailingInOrder(PatchFile& file, const ZipDirectory& directory,
                     const std::vector<const ZipEntryRecord*>& trailing, std::uint64_t from) {
  // `at` is where the next local header has to start: from 500, an entry with a 10-byte name, no
  // extra field and 60 data bytes moves it to 600. `total` bounds the compressed bytes of all
  // these entries together, since an append holds them in memory and writes them again.
  std::uint64_t at = from, total = 0;
  for (const ZipEntryRecord* entry : trailing) {
    const auto local = ReadLocal(file, *entry);
    total += entry->compressedSize;
    const std::string_view extra =
        std::string_view(directory.central).substr(entry->extraOffset, entry->extraLength);
    if (entry->localOffset != at || !local || (entry->flags & kFlagDescriptor) != 0 ||
        (entry->flags & kFlagEncrypted) != 0 || total > kMaxTrailing ||
        !HasField(extra, kTrailingFieldId)) {
      return false;
    }
    at = local->dataOffset + entry->compressedSize;
  }
  // With no trailing entries this asks that the grown entry's descriptor end right at the
  // directory.
  return at == directory.centralOffset;
}

}  // namespace

// Returns a tail only when all that an append will build on has been checked. The compressed data
// before the flush point are not read, apart from the slot; for them the recorded CRC stands in.
std::optional<ZipTail> FindZipTail(PatchFile& file, const ZipDirectory& directory,
                                   std::string_view name, std::uint64_t maxTail) {
  const ZipEntryRecord* entry = directory.Find(name);
  // The descriptor flag is required because an append leaves the local header as it is and writes
  // the new CRC and sizes after the data.
  if (entry == nullptr || entry->method != kDeflated || (entry->flags & kFlagEncrypted) != 0 ||
      (entry->flags & kFlagDescriptor) == 0) {
    return std::nullopt;
  }
  std::vector<const ZipEntryRecord*> trailing;
  // `>=` also catches another entry that claims the same local header; it cannot start at
  // `entryEnd`, so TrailingInOrder refuses it.
  for (const auto& other : directory.entries) {
    if (&other != entry && other.localOffset >= entry->localOffset) {
      trailing.push_back(&other);
    }
  }
  std::sort(trailing.begin(), trailing.end(),
            [](const auto* a, const auto* b) { return a->localOffset < b->localOffset; });
  const auto local = ReadLocal(file, *entry);
  const std::uint64_t entryEnd =
      local ? local->dataOffset + entry->compressedSize + kDescriptorSize : 0;
  // `!local` comes first, since the later tests use it. The CRC and sizes in the local header must
  // be 0, as any other values would become wrong with the first append.
  if (!local || !TrailingInOrder(file, directory, trailing, entryEnd) ||
      (Le(local->fixed, 6, 2) & kFlagDescriptor) == 0 || Le(local->fixed, 14, 4) != 0 ||
      Le(local->fixed, 18, 4) != 0 || Le(local->fixed, 22, 4) != 0 ||
      file.Read(local->dataOffset + entry->compressedSize, kDescriptorSize) !=
          Descriptor(entry->crc, entry->compressedSize, entry->size)) {
    return std::nullopt;
  }
  if (!OthersMatchTheirLocalHeaders(file, directory, *entry)) {
    return std::nullopt;
  }
  const auto field = FlushField(
      std::string_view(directory.central).substr(entry->extraOffset, entry->extraLength));
  // The length is checked before parsing, because ParseFlushField reads at fixed offsets within
  // the first 49 bytes.
  if (!field || field->size() < kFlushFieldFixed || Le(*field, 0, 1) != kFlushFieldVersion) {
    return std::nullopt;
  }
  ZipTail tail;
  static_cast<FlushRecord&>(tail) = ParseFlushField(*field);
  tail.entry = entry;
  tail.dataOffset = local->dataOffset;
  // flushOffset counts compressed bytes from the start of the data, headSize the uncompressed
  // bytes before that point. With 10000 compressed bytes and a flush offset of 9800, the tail is
  // 200 bytes and must not exceed `maxTail`. The lower limit of 4 leaves room for the flush
  // marker.
  if (tail.flushOffset < 4 || tail.flushOffset > entry->compressedSize ||
      entry->compressedSize - tail.flushOffset > maxTail || tail.headSize > entry->size) {
    return std::nullopt;
  }
  // A slotOffset of 0 means that there is no slot. Otherwise it gives the block's content in the
  // compressed data, with the 5-byte block header just before it, and slotStart gives the same
  // place in the uncompressed data.
  if (tail.slotOffset != 0) {
    // The slot: a stored block of its own, before the flush point.
    if (tail.slotOffset < kStoredHeader || tail.slotLength > 0xffff ||
        tail.slotOffset + tail.slotLength + 4 > tail.flushOffset ||
        tail.slotStart + tail.slotLength > tail.headSize) {
      return std::nullopt;
    }
    const std::string slot = file.Read(tail.dataOffset + tail.slotOffset - kStoredHeader,
                                       kStoredHeader + tail.slotLength);
    // The block must be exactly as long as recorded: stored bytes appear literally in the stream,
    // so they can be overwritten with the same number of bytes without disturbing the blocks
    // around them.
    if (slot.size() != kStoredHeader + tail.slotLength ||
        slot.substr(0, kStoredHeader) != StoredHeader(tail.slotLength)) {
      return std::nullopt;
    }
    tail.slot = slot.substr(kStoredHeader);
    // Joins the CRCs before and after the slot with that of the slot bytes on disk, so a changed
    // slot or a wrong record shows up here.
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
  // After a full flush, deflate data start on a byte boundary and refer to nothing earlier, so the
  // tail inflates without the head.
  auto inflated = InflateWhole(std::string_view(data).substr(4), maxTail);
  // Combining the head's recorded CRC with the tail's must give the entry's CRC, which ties the
  // flush record to the entry without inflating the head.
  if (!inflated || tail.headSize + inflated->size() != entry->size ||
      Combine(tail.headCrc, Crc(0, *inflated), inflated->size()) != entry->crc) {
    return std::nullopt;
  }
  tail.tail = std::move(*inflated);
  tail.trailing = std::move(trailing);
  return tail;
}

namespace {

// The trailing entries as they go after the grown entry's new end at
// `from`: their local headers and data, and their new central records.
struct TrailingBytes {
  std::string bytes;
  // Keyed by the entry's address in the directory, so that the append can pick these records out
  // while it walks the directory in its own order.
  std::map<const ZipEntryRecord*, std::string> records;
};

// Collects everything in memory before any patch is made, because the new data of the grown entry
// may overwrite the places read here.
TrailingBytes MoveTrailing(PatchFile& file, const ZipDirectory& directory, const ZipTail& tail,
                           const std::vector<TrailingText>& texts, std::uint64_t from) {
  TrailingBytes moved;
  // A text whose name matches no trailing entry exactly would otherwise be dropped without notice.
  for (const TrailingText& text : texts) {
    if (std::none_of(tail.trailing.begin(), tail.trailing.end(),
                     [&](const ZipEntryRecord* entry) { return entry->name == text.name; })) {
      throw ZipError(ZipFailure::Write, "del " + text.name + " ni za delom " + tail.entry->name);
    }
  }
  for (const ZipEntryRecord* entry : tail.trailing) {
    const auto local = ReadLocal(file, *entry);
    if (!local) {
      throw ZipError(ZipFailure::Write, "lokalna glava dela " + entry->name + " je poškodovana");
    }
    // Each entry starts where the bytes gathered so far end: with `from` 5000 and a first entry of
    // 140 bytes, the second starts at 5140.
    const std::uint64_t offset = from + moved.bytes.size();
    const auto text = std::find_if(texts.begin(), texts.end(),
                                   [&](const TrailingText& t) { return t.name == entry->name; });
    const std::string_view oldExtra =
        std::string_view(directory.central).substr(entry->extraOffset, entry->extraLength);
    if (text == texts.end()) {
      // As it is, only further on.
      moved.bytes += file.Read(
          entry->localOffset,
          static_cast<std::size_t>(local->dataOffset - entry->localOffset + entry->compressedSize));
      // A local header does not hold its own position, so the copy stays valid and only the
      // central record needs the new offset.
      moved.records[entry] = Rewritten(directory, *entry, entry->crc, entry->compressedSize,
                                       entry->size, offset, oldExtra);
      continue;
    }
    const std::string data = Deflate(text->text, true);
    const std::uint32_t crc = Crc(0, text->text);
    std::string header = local->fixed;
    // The method is set here and in the central record below, since the replaced entry may have
    // been stored; the two must agree.
    SetLe(header, 8, kDeflated, 2);
    SetLe(header, 14, crc, 4);
    SetLe(header, 18, data.size(), 4);
    SetLe(header, 22, text->text.size(), 4);
    SetLe(header, 28, 0, 2);  // no extra fields: their lengths would not hold
    moved.bytes += header + entry->name + data;
    // The old extra fields go along, and with them the trailing mark without which the next
    // FindZipTail would refuse the entry.
    std::string record =
        Rewritten(directory, *entry, crc, data.size(), text->text.size(), offset, oldExtra);
    SetLe(record, 10, kDeflated, 2);
    moved.records[entry] = std::move(record);
  }
  return moved;
}

}  // namespace

// The entry becomes the old head, `insert` and `newTail`. The old tail is dropped, so whatever of
// it should remain must be in those two. `tail` must come from FindZipTail for this directory and
// the file as it is now; afterwards both describe the former file and have to be read again. An
// empty `slot` option leaves the slot alone.
void AppendAtFlushPoint(FileSystem& files, const std::filesystem::path& path, PatchFile& file,
                        const ZipDirectory& directory, const ZipTail& tail, std::string_view insert,
                        std::string_view newTail, std::string_view note,
                        const std::optional<std::string>& slot, const JournalOwner& owner,
                        const std::vector<TrailingText>& trailing) {
  const ZipEntryRecord& entry = *tail.entry;
  // The slot is overwritten in place, so the new text must have exactly the old length.
  if (slot && (tail.slotOffset == 0 || slot->size() != tail.slotLength)) {
    throw ZipError(ZipFailure::Write, "polje v delu " + entry.name + " nima prostora za nov zapis");
  }
  // The slot keeps its CRC-32 (its blanks swapped to that end), so that the
  // entry's CRC does not depend on which of its versions is on the disk.
  std::optional<std::string> newSlot;
  if (slot) {
    newSlot = WithCrc(*slot, Crc(0, tail.slot));
    if (!newSlot) {
      throw ZipError(ZipFailure::Write, "polje v delu " + entry.name + " nima dovolj presledkov");
    }
  }
  // A non-empty insert ends in a full flush, so the new flush point again follows a marker. An
  // empty one adds no bytes and leaves the flush point where it was.
  const std::string head = insert.empty() ? std::string() : Deflate(insert, false);
  const std::string rest = Deflate(newTail, true);
  FlushRecord record = tail;
  record.note = std::string(note);
  // With a flush offset of 9800, 300 bytes of `head` and 150 of `rest`, the new flush offset is
  // 10100 and the compressed size 10250.
  record.flushOffset = tail.flushOffset + head.size();
  record.headSize = tail.headSize + insert.size();
  // This CRC covers the bytes from the slot's end to the flush point, so the insert extends it.
  record.afterSlotCrc = Combine(tail.afterSlotCrc, Crc(0, insert), insert.size());
  // HeadCrc works out the length after the slot from headSize, so headSize and afterSlotCrc must
  // have their new values by now.
  record.headCrc = tail.slotOffset != 0 ? HeadCrc(record, newSlot ? *newSlot : tail.slot)
                                        : Combine(tail.headCrc, Crc(0, insert), insert.size());
  const std::uint64_t flushOffset = record.flushOffset;
  const std::uint64_t headSize = record.headSize;
  const std::uint32_t crc = Combine(record.headCrc, Crc(0, newTail), newTail.size());
  const std::uint64_t compressedSize = flushOffset + rest.size();
  const std::uint64_t size = headSize + newTail.size();
  const std::uint64_t entryEnd = tail.dataOffset + compressedSize + kDescriptorSize;
  const TrailingBytes moved = MoveTrailing(file, directory, tail, trailing, entryEnd);
  const std::uint64_t centralOffset = entryEnd + moved.bytes.size();
  // The limit is one below the all-ones value that marks zip64. It is checked before the patching,
  // so a refused append leaves the file as it was.
  if (compressedSize > kMax32 || size > kMax32 || centralOffset > kMax32) {
    throw ZipError(ZipFailure::Write, "del " + entry.name + " bi bil prevelik za zip brez zip64");
  }

  std::string central;
  // Directory order and the number of entries stay the same, which is why EndRecord does not touch
  // the counts.
  for (const auto& other : directory.entries) {
    const auto rewritten = moved.records.find(&other);
    if (&other == &entry) {
      const std::string_view oldExtra =
          std::string_view(directory.central).substr(entry.extraOffset, entry.extraLength);
      // ExtraWith removes the old flush field before adding the new one and keeps foreign fields.
      // The local offset stays, as the grown entry's header does not move.
      central += Rewritten(directory, entry, crc, compressedSize, size, entry.localOffset,
                           ExtraWith(oldExtra, MakeFlushField(record)));
    } else if (rewritten != moved.records.end()) {
      central += rewritten->second;
    } else {
      // Entries before the grown one do not move, so their records are copied byte for byte.
      central += directory.central.substr(other.recordOffset, other.recordLength);
    }
  }
  // Everything that changes the entry's data, CRC and sizes is one run of
  // bytes from the flush point to the end of the file (the data descriptor
  // and the directory come after the data), so a program stopped between
  // two writes leaves a file that opens with or without the new bytes. The
  // slot goes last: until then it says what it said before the append.
  const std::string after = head + rest + Descriptor(crc, compressedSize, size) + moved.bytes +
                            central + EndRecord(directory, central.size(), centralOffset);
  // Starts right behind the old flush marker, which stays in the file as the end of the unchanged
  // head.
  const std::uint64_t at = tail.dataOffset + tail.flushOffset;

  std::vector<FilePatch> patches{{at, after}};
  if (newSlot) {
    patches.push_back({tail.dataOffset + tail.slotOffset, *newSlot});
  }
  // `at + after.size()` is where the new end record ends. It can lie before the old end of the
  // file when the new tail is shorter.
  PatchUnderJournal(files, path, file, patches, at + after.size(), owner);
}

}  // namespace quorin::workbook
