// The full rewrite that gives a zip entry a flush point (RewriteWithFlushPoint
// in zip_tail.h), in its stages.
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorin/file_system.h"
#include "zip/zip_error.h"
#include "zip/zip_records.h"
#include "zip/zip_tail.h"

namespace quorin::workbook {

using namespace zip_records;  // the records the zip tail is made of

namespace {

// The full rewrite with a flush point, as it goes: the source and its
// directory, the entry moved to the end, and the target written from the
// start.
struct FlushRewrite {
  FileSystem* files = nullptr;
  std::unique_ptr<PatchFile> in;
  ZipDirectory directory;
  const ZipEntryRecord* entry = nullptr;
  LocalHeader local;
  std::unique_ptr<PatchFile> out;
  std::uint64_t position = 0;             // in the target
  std::vector<std::uint64_t> newOffsets;  // of each entry's local header, by directory index
  std::uint64_t localOffset = 0;          // of the entry's local header
  std::uint64_t dataOffset = 0;           // of the entry's data
  std::uint16_t flags = 0;                // the entry's new flags

  void Write(std::string_view bytes) {
    out->WriteAt(position, bytes);
    position += bytes.size();
  }
  std::size_t IndexOf(const ZipEntryRecord* record) const {
    return static_cast<std::size_t>(record - directory.entries.data());
  }
};

// The source's directory and the entry `name`, which must be stored or
// deflated and not encrypted, with its local header.
FlushRewrite OpenForFlushRewrite(FileSystem& files, const std::filesystem::path& source,
                                 std::string_view name) {
  FlushRewrite rewrite;
  rewrite.files = &files;
  std::optional<ZipDirectory> directory;
  try {
    rewrite.in = rewrite.files->OpenExisting(source);
    directory = ReadZipDirectory(*rewrite.in);
  } catch (const FileError& e) {
    throw ZipError(ZipFailure::Read, e.what());
  }
  const ZipEntryRecord* entry = directory ? directory->Find(name) : nullptr;
  if (entry == nullptr || (entry->flags & kFlagEncrypted) != 0 ||
      (entry->method != kStored && entry->method != kDeflated)) {
    throw ZipError(ZipFailure::Read, "del " + std::string(name) + " ni na voljo za preurejanje");
  }
  const auto local = ReadLocal(*rewrite.in, *entry);
  if (!local) {
    throw ZipError(ZipFailure::Read, "lokalna glava dela " + std::string(name) + " je poškodovana");
  }
  const std::size_t index = static_cast<std::size_t>(entry - directory->entries.data());
  rewrite.directory = std::move(*directory);
  rewrite.entry = &rewrite.directory.entries[index];
  rewrite.local = *local;
  rewrite.newOffsets.resize(rewrite.directory.entries.size());
  return rewrite;
}

// Every other entry copied byte for byte, in the order of the file.
void CarryOtherEntries(FlushRewrite& rewrite, const std::filesystem::path& target) {
  std::vector<const ZipEntryRecord*> order;
  for (const auto& other : rewrite.directory.entries) {
    order.push_back(&other);
  }
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->localOffset < b->localOffset; });
  rewrite.out = rewrite.files->Create(target);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == rewrite.entry) {
      continue;
    }
    const std::uint64_t from = order[i]->localOffset;
    const std::uint64_t to =
        i + 1 < order.size() ? order[i + 1]->localOffset : rewrite.directory.centralOffset;
    rewrite.newOffsets[rewrite.IndexOf(order[i])] = rewrite.position;
    for (std::uint64_t at = from; at < to;) {
      const std::string chunk =
          rewrite.in->Read(at, static_cast<std::size_t>(std::min<std::uint64_t>(to - at, kChunk)));
      if (chunk.empty()) {
        throw ZipError(ZipFailure::Read, "arhiv je krajši, kot pravi njegov imenik");
      }
      rewrite.Write(chunk);
      at += chunk.size();
    }
  }
}

// The entry's local header, which leaves the CRC and sizes to the data
// descriptor after the data (so that appends never change the header).
void WriteEntryHeader(FlushRewrite& rewrite) {
  rewrite.localOffset = rewrite.position;
  rewrite.newOffsets[rewrite.IndexOf(rewrite.entry)] = rewrite.localOffset;
  rewrite.flags = static_cast<std::uint16_t>(rewrite.entry->flags | kFlagDescriptor);
  std::string header = rewrite.local.fixed;
  SetLe(header, 6, rewrite.flags, 2);
  SetLe(header, 8, kDeflated, 2);
  SetLe(header, 14, 0, 4);
  SetLe(header, 18, 0, 4);
  SetLe(header, 22, 0, 4);
  SetLe(header, 28, 0, 2);
  rewrite.Write(header + rewrite.entry->name);
  rewrite.dataOffset = rewrite.position;
}

// Deflates the entry's uncompressed data into the target as it comes
// (Take), leaving out the cuts, with the slot in a stored block of its own
// and a full flush at the flush point; keeps the sizes and CRCs of the
// parts before and after it.
class FlushPointDeflater {
 public:
  FlushPointDeflater(FlushRewrite& rewrite, std::uint64_t flushAt, const std::vector<ZipCut>& cuts,
                     std::string_view note, int level, const std::optional<ZipSlot>& slot)
      : rewrite_(rewrite), flushAt_(flushAt), cuts_(cuts), slot_(slot), slotDone_(!slot) {
    flush_.note = std::string(note);
    if (slot && (slot->at >= flushAt || slot->text.size() > 0xffff)) {
      throw ZipError(ZipFailure::Write,
                     "polje ni pred mestom za dodajanje v delu " + rewrite.entry->name);
    }
    if (deflateInit2(&deflater_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw ZipError(ZipFailure::Write, "stiskanje ni mogoče");
    }
  }
  ~FlushPointDeflater() { deflateEnd(&deflater_); }
  FlushPointDeflater(const FlushPointDeflater&) = delete;
  FlushPointDeflater& operator=(const FlushPointDeflater&) = delete;

  void Take(const char* data, std::size_t size) {
    sourceCrc_ = Crc(sourceCrc_, std::string_view(data, size));
    while (size > 0) {
      FlushHere();
      while (cut_ < cuts_.size() && cuts_[cut_].offset + cuts_[cut_].length <= offset_) {
        ++cut_;
      }
      std::uint64_t stop = offset_ + size;
      if (cut_ < cuts_.size() && cuts_[cut_].offset <= offset_) {
        stop = std::min(stop, cuts_[cut_].offset + cuts_[cut_].length);  // inside a cut: skip
        const auto skip = static_cast<std::size_t>(stop - offset_);
        data += skip;
        size -= skip;
        offset_ = stop;
        continue;
      }
      if (cut_ < cuts_.size()) {
        stop = std::min(stop, cuts_[cut_].offset);
      }
      if (!flushed_ && flushAt_ > offset_) {
        stop = std::min(stop, flushAt_);
      }
      if (!slotDone_ && slot_->at > offset_) {
        stop = std::min(stop, slot_->at);
      }
      const auto count = static_cast<std::size_t>(stop - offset_);
      Keep(std::string_view(data, count));
      data += count;
      size -= count;
      offset_ = stop;
    }
  }

  // Ends the data (the source's `size` and `crc` checked); the flush
  // record, with the entry's new CRC and sizes in `crc`, `compressedSize`
  // and `size`.
  FlushRecord Finish(std::uint64_t sourceSize, std::uint32_t sourceCrc, std::uint32_t& crc,
                     std::uint64_t& compressedSize, std::uint64_t& size) {
    FlushHere();
    if (offset_ != sourceSize || sourceCrc_ != sourceCrc) {
      throw ZipError(ZipFailure::Read, "del " + rewrite_.entry->name + " je poškodovan");
    }
    if (!flushed_) {
      throw ZipError(ZipFailure::Write, "mesto za dodajanje je zunaj dela " + rewrite_.entry->name);
    }
    Pump(nullptr, 0, Z_FINISH);
    flush_.flushOffset = flushOffset_;
    flush_.headSize = headSize_;
    flush_.headCrc = headCrc_;
    compressedSize = rewrite_.position - rewrite_.dataOffset;
    size = headSize_ + tailSize_;
    crc = Combine(headCrc_, tailCrc_, tailSize_);
    return flush_;
  }

 private:
  void Pump(const char* data, std::size_t size, int flush) {
    deflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    deflater_.avail_in = static_cast<uInt>(size);
    do {
      deflater_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      deflater_.avail_out = static_cast<uInt>(buffer_.size());
      const int result = deflate(&deflater_, flush);
      if (result == Z_STREAM_ERROR) {
        throw ZipError(ZipFailure::Write, "stiskanje ni uspelo");
      }
      rewrite_.Write(std::string_view(buffer_.data(), buffer_.size() - deflater_.avail_out));
    } while (deflater_.avail_out == 0 || deflater_.avail_in > 0);
  }

  // At the slot: a stored block of its own, so that appends can change it in
  // place. At the flush point: a full flush.
  void FlushHere() {
    if (!slotDone_ && offset_ == slot_->at) {
      Pump(nullptr, 0, Z_FULL_FLUSH);
      rewrite_.Write(StoredHeader(slot_->text.size()));
      flush_.slotOffset = rewrite_.position - rewrite_.dataOffset;
      flush_.slotStart = headSize_;
      flush_.slotLength = static_cast<std::uint32_t>(slot_->text.size());
      flush_.beforeSlotCrc = headCrc_;
      rewrite_.Write(slot_->text);
      headCrc_ = Crc(headCrc_, slot_->text);
      headSize_ += slot_->text.size();
      slotDone_ = true;
    }
    if (!flushed_ && offset_ == flushAt_) {
      Pump(nullptr, 0, Z_FULL_FLUSH);
      flushOffset_ = rewrite_.position - rewrite_.dataOffset;
      flushed_ = true;
    }
  }

  void Keep(std::string_view piece) {
    if (flushed_) {
      tailCrc_ = Crc(tailCrc_, piece);
      tailSize_ += piece.size();
    } else {
      headCrc_ = Crc(headCrc_, piece);
      headSize_ += piece.size();
      if (slotDone_ && slot_) {
        flush_.afterSlotCrc = Crc(flush_.afterSlotCrc, piece);
      }
    }
    Pump(piece.data(), piece.size(), Z_NO_FLUSH);
  }

  FlushRewrite& rewrite_;
  const std::uint64_t flushAt_;
  const std::vector<ZipCut>& cuts_;
  const std::optional<ZipSlot>& slot_;
  z_stream deflater_{};
  std::string buffer_ = std::string(256 * 1024, '\0');
  std::uint64_t offset_ = 0;  // in the source's uncompressed data
  std::size_t cut_ = 0;
  bool flushed_ = false;
  bool slotDone_;
  std::uint64_t flushOffset_ = 0, headSize_ = 0, tailSize_ = 0;
  std::uint32_t headCrc_ = 0, tailCrc_ = 0, sourceCrc_ = 0;
  FlushRecord flush_;
};

// The entry's uncompressed data, from the source, to `take` in chunks; the
// entry must inflate to its end.
void InflateEntry(const FlushRewrite& rewrite,
                  const std::function<void(const char*, std::size_t)>& take) {
  const ZipEntryRecord& entry = *rewrite.entry;
  z_stream inflater{};
  if (entry.method == kDeflated && inflateInit2(&inflater, -15) != Z_OK) {
    throw ZipError(ZipFailure::Read, "razširjanje ni mogoče");
  }
  struct InflateEnd {
    z_stream* stream;
    bool on;
    ~InflateEnd() {
      if (on) {
        inflateEnd(stream);
      }
    }
  } inflateEnd_{&inflater, entry.method == kDeflated};
  std::string inflated(256 * 1024, '\0');
  bool ended = entry.method == kStored;
  for (std::uint64_t at = 0; at < entry.compressedSize;) {
    const std::string chunk = rewrite.in->Read(
        rewrite.local.dataOffset + at,
        static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressedSize - at, kChunk)));
    if (chunk.empty()) {
      throw ZipError(ZipFailure::Read, "del " + entry.name + " je odrezan");
    }
    at += chunk.size();
    if (entry.method == kStored) {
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
        throw ZipError(ZipFailure::Read, "del " + entry.name + " je poškodovan");
      }
      take(inflated.data(), inflated.size() - inflater.avail_out);
      ended = result == Z_STREAM_END;
    }
  }
  if (!ended) {
    throw ZipError(ZipFailure::Read, "del " + entry.name + " je poškodovan");
  }
}

// The entry's data descriptor, then the central directory with every
// entry's new offset and the entry's flush record, and its end.
void WriteDescriptorAndDirectory(FlushRewrite& rewrite, const FlushRecord& flush, std::uint32_t crc,
                                 std::uint64_t compressedSize, std::uint64_t size) {
  rewrite.Write(Descriptor(crc, compressedSize, size));
  const ZipDirectory& directory = rewrite.directory;
  std::string central;
  for (const auto& record : directory.entries) {
    const std::string_view oldExtra =
        std::string_view(directory.central).substr(record.extraOffset, record.extraLength);
    if (&record == rewrite.entry) {
      std::string rewritten =
          Rewritten(directory, record, crc, compressedSize, size, rewrite.localOffset,
                    ExtraWith(oldExtra, MakeFlushField(flush)), rewrite.flags);
      SetLe(rewritten, 10, kDeflated, 2);
      central += rewritten;
    } else {
      central += Rewritten(directory, record, record.crc, record.compressedSize, record.size,
                           rewrite.newOffsets[rewrite.IndexOf(&record)], oldExtra);
    }
  }
  const std::uint64_t centralOffset = rewrite.position;
  if (centralOffset + central.size() > kMax32 || compressedSize > kMax32 || size > kMax32) {
    throw ZipError(ZipFailure::Write, "arhiv bi bil prevelik za zip brez zip64");
  }
  rewrite.Write(central + EndRecord(directory, central.size(), centralOffset));
}

}  // namespace

void RewriteWithFlushPoint(FileSystem& files, const std::filesystem::path& source,
                           const std::filesystem::path& target, std::string_view name,
                           std::uint64_t flushAt, const std::vector<ZipCut>& cuts,
                           std::string_view note, int level, const std::optional<ZipSlot>& slot) {
  FlushRewrite rewrite = OpenForFlushRewrite(files, source, name);
  CarryOtherEntries(rewrite, target);
  WriteEntryHeader(rewrite);
  FlushPointDeflater deflater(rewrite, flushAt, cuts, note, level, slot);
  InflateEntry(rewrite, [&](const char* data, std::size_t size) { deflater.Take(data, size); });
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0, size = 0;
  const FlushRecord flush =
      deflater.Finish(rewrite.entry->size, rewrite.entry->crc, crc, compressedSize, size);
  WriteDescriptorAndDirectory(rewrite, flush, crc, compressedSize, size);
}

}  // namespace quorin::workbook
