// WritePackage (package_rewrite.h): the source's entries carried over or
// written anew, the last entry from its pieces, then the directory.
#include "zip/package_rewrite.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorin/workbook_format.h"
#include "zip/zip_error.h"
#include "zip/zip_records.h"
#include "zip/zip_tail.h"

namespace quorin::workbook {

using namespace zip_records;  // the records a package is made of

namespace {

// Builds a new zip front to back from an old one, so a byte once written is not gone back to.
// WritePackage first sorts the puts into replacements, additions and trailing ones, then walks the
// source entries by their place in the file. Each function that writes an entry notes the writer's
// position as the local offset, writes header and data, then adds one record to the central
// directory kept in memory and raises the count. The order of calls is therefore the order of both
// the data and the directory, which goes out at the very end.
constexpr std::uint16_t kFlagUtf8 = 0x0800;

// The target as it is written: where it stands and the directory so far.
struct PackageWriter {
  std::unique_ptr<PatchFile> out;
  std::uint64_t position = 0;
  std::string central;
  std::size_t count = 0;  // entries in `central`

  void Write(std::string_view bytes) {
    // The position moves only once the write has returned, so it is the offset of the next byte
    // and can be taken as an entry's local offset.
    out->WriteAt(position, bytes);
    position += bytes.size();
  }
};

// An entry's new data: its CRC and sizes, and how to write its bytes.
struct NewData {
  // Zero is the CRC of no bytes, which lets DataOf fold the parts in from the first one on without
  // a special case.
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0;
  std::string inMemory;                    // deflated text
  std::vector<const DeflatedPart*> parts;  // or these, one after the other
};

// Parts win over text: the text is deflated only when there are no parts. The parts are borrowed
// by pointer, so they and their scratch files must last until WriteData has copied them.
NewData DataOf(const ZipPut& put) {
  NewData data;
  if (put.parts.empty()) {
    data.inMemory = Deflate(put.text, true);
    data.crc = Crc(0, put.text);
    data.size = put.text.size();
    data.compressedSize = data.inMemory.size();
    return data;
  }
  data.parts = put.parts;
  for (const DeflatedPart* part : put.parts) {
    // Joins two CRCs without reading the data again; the length it needs is the uncompressed one.
    // With parts of 100 and 50 bytes, the first step gives the CRC of the 100, the second that of
    // all 150.
    data.crc = Combine(data.crc, part->Crc(), part->Size());
    data.size += part->Size();
    data.compressedSize += part->CompressedSize();
  }
  return data;
}

// Copies a scratch file's bytes into the target.
void CopyScratch(FileSystem& files, PackageWriter& writer, const DeflatedPart& part) {
  const auto in = files.OpenExisting(part.Path());
  // A read may return less than was asked for; the loop goes on from where it ended. An empty
  // chunk before the recorded size has to throw, or the loop would not end.
  for (std::uint64_t at = 0; at < part.CompressedSize();) {
    const std::string chunk = in->Read(
        at, static_cast<std::size_t>(std::min<std::uint64_t>(part.CompressedSize() - at, kChunk)));
    if (chunk.empty()) {
      throw ZipError(ZipFailure::Write,
                     "začasna datoteka " + PathText(part.Path()) + " je odrezana");
    }
    writer.Write(chunk);
    at += chunk.size();
  }
}

void WriteData(FileSystem& files, PackageWriter& writer, const NewData& data) {
  // One of the two is empty, since DataOf fills either the text or the parts, so their order here
  // does not matter.
  writer.Write(data.inMemory);
  for (const DeflatedPart* part : data.parts) {
    CopyScratch(files, writer, *part);
  }
}

// A local header with the CRC and sizes in it (or zero, with the
// descriptor flag, for the entry that goes last).
std::string LocalHeaderFor(std::string_view name, std::uint16_t flags, std::uint32_t dosTime,
                           const NewData* data) {
  std::string header;
  PutLe(header, kLocalSignature, 4);
  // Version 2.0 of the format is what a reader needs for deflate.
  PutLe(header, 20, 2);
  PutLe(header, flags, 2);
  PutLe(header, kDeflated, 2);
  // Time and date are two neighbouring fields of two bytes, moved as one number of four.
  PutLe(header, dosTime, 4);
  PutLe(header, data != nullptr ? data->crc : 0, 4);
  PutLe(header, data != nullptr ? data->compressedSize : 0, 4);
  PutLe(header, data != nullptr ? data->size : 0, 4);
  PutLe(header, name.size(), 2);
  // No extra field in the local header: flush and trailing marks go into the central record alone.
  // The data thus starts 30 bytes plus the name's length after the entry's offset.
  PutLe(header, 0, 2);
  return header + std::string(name);
}

// A central record for an entry the source did not have.
std::string CentralFor(std::string_view name, std::uint16_t flags, std::uint32_t dosTime,
                       const NewData& data, std::uint64_t localOffset, std::string_view extra) {
  std::string record;
  PutLe(record, kCentralSignature, 4);
  PutLe(record, 20, 2);  // made by: MS-DOS, zip 2.0
  PutLe(record, 20, 2);
  PutLe(record, flags, 2);
  PutLe(record, kDeflated, 2);
  PutLe(record, dosTime, 4);
  PutLe(record, data.crc, 4);
  PutLe(record, data.compressedSize, 4);
  PutLe(record, data.size, 4);
  PutLe(record, name.size(), 2);
  PutLe(record, extra.size(), 2);
  PutLe(record, 0, 2);  // comment
  PutLe(record, 0, 2);  // disk
  PutLe(record, 0, 2);  // internal attributes
  PutLe(record, 0, 4);  // external attributes
  // Four bytes are enough because WritePackage throws when the end of the directory, which lies
  // after every local header, passes the 32-bit limit.
  PutLe(record, localOffset, 4);
  return record + std::string(name) + std::string(extra);
}

std::uint32_t DosTimeOf(const ZipDirectory& directory, const ZipEntryRecord& entry) {
  // In a central record the time follows the signature (4 bytes), two versions, the flags and the
  // method (2 each): 4 + 8 = 12.
  return static_cast<std::uint32_t>(Le(directory.central, entry.recordOffset + 12, 4));
}

std::string_view ExtraOf(const ZipDirectory& directory, const ZipEntryRecord& entry) {
  // A view into the directory's own bytes, so it is valid only as long as the directory is.
  return std::string_view(directory.central).substr(entry.extraOffset, entry.extraLength);
}

// A source entry written from new data, in its old place in the order.
void WriteReplaced(FileSystem& files, PackageWriter& writer, const ZipDirectory& directory,
                   const ZipEntryRecord& entry, const NewData& data, std::string_view field = {}) {
  // CRC and sizes are known before the header is written, so no descriptor follows the data, and
  // the new data is not encrypted. A flag left set would make a reader look for either. The other
  // flags stay, such as the one for UTF-8 names.
  const auto flags = static_cast<std::uint16_t>(entry.flags & ~(kFlagDescriptor | kFlagEncrypted));
  const std::uint64_t offset = writer.position;
  writer.Write(LocalHeaderFor(entry.name, flags, DosTimeOf(directory, entry), &data));
  WriteData(files, writer, data);
  std::string record = Rewritten(directory, entry, data.crc, data.compressedSize, data.size, offset,
                                 ExtraWith(ExtraOf(directory, entry), field), flags);
  // Rewritten is not told the method, and the source entry may have been stored; the new data is
  // deflated in every case. The method lies at 4 + 2 + 2 + 2 = 10.
  SetLe(record, 10, kDeflated, 2);
  writer.central += record;
  ++writer.count;
}

// A source entry carried over byte for byte (with its descriptor, if any).
void Carry(PatchFile& in, PackageWriter& writer, const ZipDirectory& directory,
           const ZipEntryRecord& entry, std::uint64_t end) {
  const std::uint64_t offset = writer.position;
  for (std::uint64_t at = entry.localOffset; at < end;) {
    const std::string chunk =
        in.Read(at, static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kChunk)));
    if (chunk.empty()) {
      throw ZipError(ZipFailure::Read, "arhiv je krajši, kot pravi njegov imenik");
    }
    writer.Write(chunk);
    at += chunk.size();
  }
  // Only the offset is new. CRC and sizes are those of the source's directory, as the copied bytes
  // have not changed.
  writer.central += Rewritten(directory, entry, entry.crc, entry.compressedSize, entry.size, offset,
                              ExtraOf(directory, entry));
  ++writer.count;
}

// The last entry: its pieces, the data descriptor and its central record
// with the flush point.
// Whether the pieces are laid out as LastEntry says: deflated last, the
// slot stored before the flush point, every run between deflated pieces.
bool PiecesInOrder(const LastEntry& last) {
  // False past the end as well, so the test of a run's next neighbour also refuses a run that
  // comes last.
  const auto deflated = [&](std::size_t i) {
    return i < last.pieces.size() && last.pieces[i].deflated != nullptr;
  };
  // The last piece must be deflated because it has to end the whole stream. At least one piece
  // must follow the flush point: of five pieces, flushAfter 3 passes, while 4 fails since 4 + 1 >=
  // 5. A slot at the flush point or after it is refused, as the head recorded there must contain
  // it.
  if (last.pieces.empty() || !deflated(last.pieces.size() - 1) ||
      (last.slotPiece != LastEntry::kNone &&
       (last.slotPiece >= last.flushAfter || deflated(last.slotPiece) ||
        last.pieces[last.slotPiece].run)) ||
      (last.flushAfter != LastEntry::kNone && last.flushAfter + 1 >= last.pieces.size())) {
    return false;
  }
  for (std::size_t i = 0; i < last.pieces.size(); ++i) {
    // Deflated, run, deflated passes; deflated, run, run, deflated fails at the first run, because
    // its next neighbour is not a deflated piece that could take its leftover bits.
    if (last.pieces[i].run && (i == 0 || !deflated(i - 1) || !deflated(i + 1))) {
      return false;
    }
  }
  return true;
}

void WriteLast(FileSystem& files, PatchFile& in, PackageWriter& writer,
               const ZipDirectory& directory, const ZipEntryRecord& entry, const LastEntry& last) {
  if (!PiecesInOrder(last)) {
    throw ZipError(ZipFailure::Write, "deli " + entry.name + " niso razporejeni za dodajanje");
  }
  std::optional<LocalHeader> source;
  if (std::any_of(last.pieces.begin(), last.pieces.end(),
                  [](const EntryPiece& piece) { return piece.run.has_value(); })) {
    // The source's local header is read only for runs: they are copied from where its data starts,
    // which depends on the lengths in that header. A stored entry has no deflate blocks to copy.
    source = ReadLocal(in, entry);
    if (!source || entry.method != kDeflated) {
      throw ZipError(ZipFailure::Read, "lokalna glava dela " + entry.name + " je poškodovana");
    }
  }
  // The header goes out before the sizes are known, so they follow in a descriptor. The same flags
  // go into the central record below, so that the two agree.
  const auto flags = static_cast<std::uint16_t>((entry.flags & ~kFlagEncrypted) | kFlagDescriptor);
  const std::uint64_t localOffset = writer.position;
  writer.Write(LocalHeaderFor(entry.name, flags, DosTimeOf(directory, entry), nullptr));
  // The slot and flush offsets count from here, not from the start of the file.
  const std::uint64_t dataOffset = writer.position;
  FlushRecord flush;
  flush.note = last.note;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < last.pieces.size(); ++i) {
    const EntryPiece& piece = last.pieces[i];
    std::uint32_t pieceCrc = 0;
    std::uint64_t pieceSize = 0;
    if (piece.deflated != nullptr) {
      CopyScratch(files, writer, *piece.deflated);
      pieceCrc = piece.deflated->Crc();
      pieceSize = piece.deflated->Size();
    } else if (piece.run) {
      // A run is given in bits: an entry of 1,000 compressed bytes allows `to` up to 8,000.
      // Checked before copying, so that no blocks are taken from beyond the entry's data.
      if (piece.run->to > entry.compressedSize * 8 || piece.run->from > piece.run->to) {
        throw ZipError(ZipFailure::Write, "deli " + entry.name + " niso razporejeni za dodajanje");
      }
      CopyBlockRun(in, source->dataOffset, *piece.run,
                   [&](std::string_view bytes) { writer.Write(bytes); });
      // Taken from the run as it was recorded, not worked out from the copied blocks; a wrong
      // value here would spoil the CRC of the whole entry.
      pieceCrc = piece.run->crc;
      pieceSize = piece.run->size;
    } else {
      // A stored block gives its length in 16 bits.
      if (piece.stored.size() > 0xffff) {
        throw ZipError(ZipFailure::Write, "polje v delu " + entry.name + " je predolgo");
      }
      writer.Write(StoredHeader(piece.stored.size()));
      // Noted after the block's header and before its bytes. If 1,000 bytes before the slot were
      // deflated to 300, the 5-byte header puts slotOffset at 305, while slotStart is 1,000; crc
      // still covers just what comes before the slot.
      if (i == last.slotPiece) {
        flush.slotOffset = writer.position - dataOffset;
        flush.slotStart = size;
        flush.slotLength = static_cast<std::uint32_t>(piece.stored.size());
        flush.beforeSlotCrc = crc;
      }
      writer.Write(piece.stored);
      pieceCrc = Crc(0, piece.stored);
      pieceSize = piece.stored.size();
    }
    // With the slot at piece 1 and the flush point after piece 3, this covers pieces 2 and 3.
    // Joined with the CRC before the slot and that of new slot bytes, it gives the head's CRC
    // without reading the head.
    if (last.slotPiece != LastEntry::kNone && i > last.slotPiece && i <= last.flushAfter) {
      flush.afterSlotCrc = Combine(flush.afterSlotCrc, pieceCrc, pieceSize);
    }
    crc = Combine(crc, pieceCrc, pieceSize);
    size += pieceSize;
    // Comes after the totals are raised, so that the head includes this piece. With kNone no index
    // matches.
    if (i == last.flushAfter) {
      flush.flushOffset = writer.position - dataOffset;
      flush.headSize = size;
      flush.headCrc = crc;
    }
  }
  const std::uint64_t compressedSize = writer.position - dataOffset;
  // Must come before the descriptor, whose sizes have four bytes each.
  if (compressedSize > kMax32 || size > kMax32) {
    throw ZipError(ZipFailure::Write, "del " + entry.name + " bi bil prevelik za zip brez zip64");
  }
  writer.Write(Descriptor(crc, compressedSize, size));
  // Without a flush point nothing is recorded, neither slot nor note.
  const std::string field = last.flushAfter != LastEntry::kNone ? MakeFlushField(flush) : "";
  std::string record = Rewritten(directory, entry, crc, compressedSize, size, localOffset,
                                 ExtraWith(ExtraOf(directory, entry), field), flags);
  SetLe(record, 10, kDeflated, 2);
  writer.central += record;
  ++writer.count;
}

std::optional<ZipDirectory> DirectoryOf(PatchFile& file) {
  try {
    // A file that cannot be read becomes a ZipError, while an empty result is passed on for the
    // caller to judge.
    return ReadZipDirectory(file);
  } catch (const FileError& e) {
    throw ZipError(ZipFailure::Read, e.what());
  }
}

}  // namespace

bool CanWritePackage(FileSystem& files, const std::filesystem::path& source,
                     const std::string& name) {
  try {
    const auto in = files.OpenExisting(source);
    const auto directory = ReadZipDirectory(*in);
    const ZipEntryRecord* entry = directory ? directory->Find(name) : nullptr;
    // The length of the end record is tested before its count at offset 8 is read. That count must
    // equal the entries found, or a rewrite could lose some of them.
    return entry != nullptr && (entry->flags & kFlagEncrypted) == 0 &&
           (entry->method == kStored || entry->method == kDeflated) &&
           directory->end.size() >= kEndSize &&
           Le(directory->end, 8, 2) == directory->entries.size();
  } catch (const FileError&) {
    return false;
  }
}

void WritePackage(FileSystem& files, const std::filesystem::path& source,
                  const std::filesystem::path& target, const std::vector<ZipPut>& puts,
                  const LastEntry& last) {
  const auto in = files.OpenExisting(source);
  const auto directory = DirectoryOf(*in);
  const ZipEntryRecord* lastEntry = directory ? directory->Find(last.name) : nullptr;
  // This and the checks of the puts come before the target is created, so these failures leave
  // nothing written.
  if (lastEntry == nullptr) {
    throw ZipError(ZipFailure::Read, "del " + last.name + " ni na voljo za preurejanje");
  }
  // Which put replaces which entry; the rest are added.
  std::vector<std::optional<NewData>> replaced(directory->entries.size());
  std::vector<bool> moved(directory->entries.size(), false);
  std::vector<const ZipPut*> added, trailing;
  for (const ZipPut& put : puts) {
    const ZipEntryRecord* entry = directory->Find(put.name);
    // lastEntry is not null here, so a put for a name new to the package cannot match it.
    if (entry == lastEntry) {
      throw ZipError(ZipFailure::Write, "del " + put.name + " je zapisan dvakrat");
    }
    const bool trails =
        std::find(last.trailing.begin(), last.trailing.end(), put.name) != last.trailing.end();
    if (trails) {
      trailing.push_back(&put);
    } else if (entry == nullptr) {
      added.push_back(&put);
    }
    // The index runs parallel to the directory's entries. Only a put can mark an entry as moved: a
    // trailing name without a put leaves the source entry to be carried over in its place.
    if (entry != nullptr) {
      const auto index = static_cast<std::size_t>(entry - directory->entries.data());
      moved[index] = trails;
      replaced[index] = DataOf(put);
    }
  }
  std::vector<const ZipEntryRecord*> order;
  for (const auto& entry : directory->entries) {
    order.push_back(&entry);
  }
  // The directory need not list entries in the order of their data, and Carry needs the next one's
  // offset. The last and the moved entries stay in this list, so that the entry before them still
  // ends where they begin.
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->localOffset < b->localOffset; });

  PackageWriter writer;
  writer.out = files.Create(target);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ZipEntryRecord& entry = *order[i];
    const auto& data = replaced[static_cast<std::size_t>(&entry - directory->entries.data())];
    if (&entry == lastEntry ||
        moved[static_cast<std::size_t>(&entry - directory->entries.data())]) {
      continue;
    }
    if (data) {
      WriteReplaced(files, writer, *directory, entry, *data);
    } else {
      // With entries at 0 and 500 and the directory at 900, the first is copied from 0 to 500 and
      // the second from 500 to 900.
      const std::uint64_t end =
          i + 1 < order.size() ? order[i + 1]->localOffset : directory->centralOffset;
      Carry(*in, writer, *directory, entry, end);
    }
  }
  // A trailing put is marked so (zip_records.h).
  const auto writeNew = [&](const ZipPut& put, bool trails) {
    const std::string field = trails ? TrailingField() : std::string();
    // Found only for trailing puts, since the added ones are those without an entry. Keeping the
    // old record as the base preserves its time and other flags.
    if (const ZipEntryRecord* entry = directory->Find(put.name)) {
      WriteReplaced(files, writer, *directory, *entry, DataOf(put), field);
      return;
    }
    const NewData data = DataOf(put);
    // The cast matters where char is signed: a byte such as 0xC4 would be negative there and pass
    // for ASCII.
    const bool ascii = std::all_of(put.name.begin(), put.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const auto flags = static_cast<std::uint16_t>(ascii ? 0 : kFlagUtf8);
    // A new entry has no time of its own and takes the last entry's.
    const std::uint32_t dosTime = DosTimeOf(*directory, *lastEntry);
    const std::uint64_t offset = writer.position;
    writer.Write(LocalHeaderFor(put.name, flags, dosTime, &data));
    WriteData(files, writer, data);
    writer.central += CentralFor(put.name, flags, dosTime, data, offset, field);
    ++writer.count;
  };
  for (const ZipPut* put : added) {
    writeNew(*put, false);
  }
  WriteLast(files, *in, writer, *directory, *lastEntry, last);
  for (const ZipPut* put : trailing) {
    writeNew(*put, true);
  }

  const std::uint64_t centralOffset = writer.position;
  // 65,534 entries are the most allowed, as 0xffff in the count is the mark of zip64. The size
  // check also covers every local offset in the records.
  if (centralOffset + writer.central.size() > kMax32 || writer.count > 0xfffe) {
    throw ZipError(ZipFailure::Write, "arhiv bi bil prevelik za zip brez zip64");
  }
  std::string end = EndRecord(*directory, writer.central.size(), centralOffset);
  // The end record holds the count twice, for this disk and for the whole archive; in a package of
  // one disk they are equal.
  SetLe(end, 8, writer.count, 2);
  SetLe(end, 10, writer.count, 2);
  writer.Write(writer.central + end);
}

}  // namespace quorin::workbook
