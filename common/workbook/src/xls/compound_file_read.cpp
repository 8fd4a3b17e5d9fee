// The reader of compound files (compound_file.h): the whole container is
// checked before anything is handed out.
#include "xls/compound_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "quorin/text_util.h"
#include "xls/compound_file_error.h"
#include "xls/compound_file_sectors.h"

namespace quorin {
namespace {

using namespace ole2;

// For broken structure only. A wrong signature and a failed disk read build their own
// CompoundFileError, so they do not carry this prefix. Being [[noreturn]], it lets the checks
// below stand as plain guards before the code that relies on them.
[[noreturn]] void Damaged(const std::string& why) {
  throw CompoundFileError(CompoundFileFailure::Read, "poškodovana datoteka OLE2: " + why);
}

// Reads a little-endian value whatever the host's byte order. The casts to unsigned char keep
// bytes of 0x80 and above from being sign-extended into the high bits. There is no bounds check,
// so the caller must know that pos + 1 lies inside `s`.
std::uint16_t Le16(std::string_view s, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[pos]) |
                                    (static_cast<unsigned char>(s[pos + 1]) << 8));
}

std::uint32_t Le32(std::string_view s, std::size_t pos) {
  return static_cast<std::uint32_t>(Le16(s, pos)) |
         (static_cast<std::uint32_t>(Le16(s, pos + 2)) << 16);
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which EntryName ensures.
// Example: 0x10D takes the two-byte branch and gives 0xC0 | 4 = 0xC4, then 0x80 | 0x0D = 0x8D.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Turns the UTF-16 name at the start of a directory entry into UTF-8. The length at offset 64 is
// in bytes, so it must be even and fit the 64-byte name field. Conversion also ends at the first
// NUL, so the terminator counted in the length never reaches the result.
std::string EntryName(std::string_view entry) {
  std::uint16_t bytes = Le16(entry, 64);
  if (bytes > 64 || bytes % 2 != 0)
    Damaged("neveljavno ime vnosa");
  std::string name;
  std::size_t units = bytes / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t unit = Le16(entry, 2 * i);
    if (unit == 0)
      break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      std::uint32_t low = Le16(entry, 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        // Example: the units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra ++i skips the low half, which would otherwise be converted again as a lone
        // surrogate.
        AppendUtf8(name, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so U+FFFD takes its place and the
    // name stays readable instead of failing the file.
    if (unit >= 0xD800 && unit < 0xE000)
      unit = 0xFFFD;
    AppendUtf8(name, unit);
  }
  return name;
}

// Reads a compound file that lies whole in memory. Every sector, big or mini,
// may belong to one chain only; that both stops loops and keeps the sum of
// all streams within the file's size.
// Where the reader takes its bytes from: memory or a file opened for
// reading, read a sector at a time so that the file is never held whole.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to `count` bytes at `offset`; returns how many it read.
  virtual std::size_t ReadAt(std::uint64_t offset, std::size_t count, char* out) = 0;
};

// Holds only a view, so the caller's bytes must outlive the source.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, std::size_t count, char* out) override {
    // Must come before substr, which throws std::out_of_range for an offset past the end. Within
    // the range substr itself shortens `count` to what is left.
    if (offset >= bytes_.size())
      return 0;
    std::string_view part = bytes_.substr(static_cast<std::size_t>(offset), count);
    std::memcpy(out, part.data(), part.size());
    return part.size();
  }

 private:
  std::string_view bytes_;
};

class FileSource final : public Source {
 public:
  // Measures the file once, on opening. ReadAt and the sector count both rest on this size, even
  // if the file changes later.
  explicit FileSource(const std::filesystem::path& file) : name_(file.string()) {
    in_.open(file, std::ios::binary);
    if (!in_)
      throw CompoundFileError(CompoundFileFailure::Read, name_ + ": " + std::strerror(errno));
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(in_.tellg());
    if (!in_)
      throw CompoundFileError(CompoundFileFailure::Read, name_ + ": branje ni uspelo");
  }
  std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, std::size_t count, char* out) override {
    if (offset >= size_)
      return 0;
    // Cutting the request to the measured size means that a short last sector is no error here,
    // while a read that still comes up short is a real failure and throws.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out, static_cast<std::streamsize>(count));
    if (!in_)
      throw CompoundFileError(CompoundFileFailure::Read, name_ + ": branje ni uspelo");
    return count;
  }

 private:
  std::string name_;
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// Parses one container per object: Read() fills the tables in a fixed order, and fat_ and miniFat_
// are only appended to, so a second file needs a new Reader. Bad structure leaves through an
// exception, never as a partial result.
class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}

  // The order matters. The header gives the sector size, the FAT is needed to follow any chain,
  // the directory is itself a chain, and its root entry locates the mini stream. Small streams can
  // be read only once both the mini FAT and the mini stream are loaded.
  CompoundFile Read() {
    ReadHeader();
    ReadFat();
    ReadDirectory();
    // Entry 0 exists because ReadDirectory refuses an empty directory. The view stays valid to the
    // end, since directory_ is not changed after that call.
    std::string_view root = Entry(0);
    if (static_cast<unsigned char>(root[66]) != 5)
      Damaged("ni korenskega vnosa");
    std::uint64_t miniSize = EntrySize(root);
    ReadMiniFat();
    miniStream_ = ReadBigChain(Le32(root, 116), miniSize, "mini tok");
    // The division rounds down, so a tail shorter than 64 bytes gets no mini sector. Every index
    // below miniUsed_.size() therefore has 64 whole bytes in miniStream_.
    miniUsed_.assign(miniStream_.size() / kMiniSectorSize, false);

    CompoundFile result;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(root.data()) + 80, 16,
                result.rootClassId.begin());
    entryUsed_.assign(entryCount_, false);
    // The root is marked beforehand, so a sibling or child link that leads back to entry 0 is
    // reported as a loop.
    entryUsed_[0] = true;
    result.entries = ReadStorage(Le32(root, 76), 0);
    return result;
  }

 private:
  void ReadHeader() {
    fileSize_ = source_.Size();
    if (fileSize_ < 512)
      Damaged("datoteka je krajša od glave");
    header_.resize(512);
    source_.ReadAt(0, 512, header_.data());
    static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(header_.data(), kSignature, 8) != 0) {
      throw CompoundFileError(CompoundFileFailure::Read,
                              "datoteka ni delovni zvezek Excel 97-2003 (ni dokument OLE2)");
    }
    if (Le16(header_, 28) != 0xFFFE)
      Damaged("neveljaven vrstni red bajtov");
    std::uint16_t shift = Le16(header_, 30);
    // Shift 9 gives 512-byte sectors and 12 gives 4,096-byte ones. Other values are refused before
    // the shift below uses them.
    if (shift != 9 && shift != 12)
      Damaged("neveljavna velikost sektorja");
    sectorSize_ = std::size_t{1} << shift;
    // 2^6 is 64, the fixed kMiniSectorSize that ReadMiniChain calculates with. Another value here
    // would make its offsets wrong.
    if (Le16(header_, 32) != 6)
      Damaged("neveljavna velikost mini sektorja");
    if (Le32(header_, 56) != kMiniStreamCutoff)
      Damaged("neveljavna meja mini toka");
    // With 4,096-byte sectors the header occupies a whole sector, so the 512 bytes checked earlier
    // are not enough.
    if (fileSize_ < sectorSize_)
      Damaged("datoteka je krajša od glave");
    // Sectors follow the header, which takes one sector; a short last
    // sector reads as if padded with zeros.
    sectorCount_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((fileSize_ - 1) / sectorSize_, 0xFFFFFFF0u));
    sectorUsed_.assign(sectorCount_, false);
  }

  // Appends sector `sector` to `out`.
  void AppendSector(std::uint32_t sector, std::string& out) {
    // Growing with zeros first is what pads a short last sector: ReadAt overwrites only the bytes
    // that exist. The + 1 in the offset skips the header, so sector 0 starts at sectorSize_.
    std::size_t at = out.size();
    out.resize(at + sectorSize_, '\0');
    source_.ReadAt((static_cast<std::uint64_t>(sector) + 1) * sectorSize_, sectorSize_,
                   out.data() + at);
  }

  // The returned view points into `buffer` and is good only until the next call with the same
  // buffer.
  std::string_view SectorBytes(std::uint32_t sector, std::string& buffer) {
    buffer.clear();
    AppendSector(sector, buffer);
    return buffer;
  }

  // The one gate for big sectors: DIFAT, FAT, directory, mini FAT, mini stream and large streams
  // all mark the same sectorUsed_. Call it before reading a sector, as it is also the check that
  // the sector lies in the file.
  void Claim(std::uint32_t sector, const char* what) {
    if (sector >= sectorCount_) {
      Damaged(std::string(what) + ": sektor " + std::to_string(sector) + " je zunaj datoteke");
    }
    if (sectorUsed_[sector]) {
      Damaged(std::string(what) + ": veriga sektorjev se zanka ali prekriva");
    }
    sectorUsed_[sector] = true;
  }

  // Collects the numbers of the FAT's sectors, first from the header and then from the DIFAT
  // chain, and joins those sectors into fat_, where fat_[n] is the sector that follows n. The
  // counts come from the file, so they are held against sectorCount_ before they size any memory.
  void ReadFat() {
    std::uint32_t fatSectors = Le32(header_, 44);
    std::uint32_t difatStart = Le32(header_, 68);
    std::uint32_t difatSectors = Le32(header_, 72);
    if (fatSectors == 0 || fatSectors > sectorCount_)
      Damaged("neveljavno število sektorjev FAT");
    if (difatSectors > sectorCount_)
      Damaged("neveljavno število sektorjev DIFAT");
    std::vector<std::uint32_t> fatList;
    fatList.reserve(fatSectors);
    // The header has room for 109 numbers: 76 + 4 * 109 = 512, exactly its end.
    for (std::size_t i = 0; i < 109 && fatList.size() < fatSectors; ++i) {
      fatList.push_back(Le32(header_, 76 + 4 * i));
    }
    std::uint32_t next = difatStart;
    std::string padded;
    for (std::uint32_t n = 0; n < difatSectors && fatList.size() < fatSectors; ++n) {
      Claim(next, "DIFAT");
      std::string_view sector = SectorBytes(next, padded);
      // The last number of a DIFAT sector links to the next one, so a 512-byte sector lists 127
      // FAT sectors and keeps its link at offset 508.
      std::size_t perSector = sectorSize_ / 4 - 1;
      for (std::size_t i = 0; i < perSector && fatList.size() < fatSectors; ++i) {
        fatList.push_back(Le32(sector, 4 * i));
      }
      // Must be read before the next SectorBytes call, which reuses `padded` and would overwrite
      // this sector.
      next = Le32(sector, 4 * perSector);
    }
    if (fatList.size() < fatSectors)
      Damaged("seznam sektorjev FAT je nepopoln");
    fat_.reserve(static_cast<std::size_t>(fatSectors) * (sectorSize_ / 4));
    for (std::uint32_t fatSector : fatList) {
      Claim(fatSector, "FAT");
      std::string_view sector = SectorBytes(fatSector, padded);
      for (std::size_t i = 0; i < sectorSize_ / 4; ++i)
        fat_.push_back(Le32(sector, 4 * i));
    }
  }

  // Follows a chain of `count` big sectors (or, with count 0 and untilEnd,
  // up to its end mark) and returns their concatenated bytes, cut to `size`.
  std::string ReadBigChain(std::uint32_t start, std::uint64_t size, const char* what,
                           bool untilEnd = false) {
    // Checked before the rounding and the reserve below, so a huge size from a damaged entry
    // neither overflows the sum nor asks for that much memory.
    if (!untilEnd && size > static_cast<std::uint64_t>(sectorCount_) * sectorSize_) {
      Damaged(std::string(what) + ": velikost presega datoteko");
    }
    std::string out;
    // A known size fixes the number of steps, and the end mark is then not looked at. Example:
    // 5,000 bytes in 512-byte sectors take (5000 + 511) / 512 = 9 + 1 = 10 sectors, and the 5,120
    // bytes read are cut to 5,000. Size 0 takes no step and ignores `start`.
    std::uint64_t count = untilEnd ? sectorCount_ : (size + sectorSize_ - 1) / sectorSize_;
    if (!untilEnd)
      out.reserve(static_cast<std::size_t>(count * sectorSize_));
    std::uint32_t sector = start;
    for (std::uint64_t n = 0; n < count; ++n) {
      if (untilEnd && sector == kEndOfChain)
        return out;
      // Guards the fat_ lookup below. Claim checks against the file's sectors instead, and the FAT
      // may cover fewer sectors than the file holds. An end mark that comes too early is also
      // caught here.
      if (sector >= fat_.size())
        Damaged(std::string(what) + ": veriga sektorjev je prekinjena");
      Claim(sector, what);
      AppendSector(sector, out);
      sector = fat_[sector];
    }
    if (untilEnd) {
      if (sector != kEndOfChain)
        Damaged(std::string(what) + ": veriga sektorjev se zanka");
      return out;
    }
    out.resize(static_cast<std::size_t>(size));
    return out;
  }

  // The counterpart of ReadBigChain for streams under the cut-off: it copies 64-byte pieces out of
  // miniStream_, follows miniFat_ and marks miniUsed_, not sectorUsed_. Needs ReadMiniFat and the
  // mini stream to be done first.
  std::string ReadMiniChain(std::uint32_t start, std::uint64_t size, const char* what) {
    if (size > miniStream_.size())
      Damaged(std::string(what) + ": velikost presega mini tok");
    std::string out;
    std::uint64_t count = (size + kMiniSectorSize - 1) / kMiniSectorSize;
    out.reserve(static_cast<std::size_t>(count * kMiniSectorSize));
    std::uint32_t sector = start;
    for (std::uint64_t n = 0; n < count; ++n) {
      if (sector >= miniUsed_.size() || sector >= miniFat_.size()) {
        Damaged(std::string(what) + ": veriga mini sektorjev je prekinjena");
      }
      if (miniUsed_[sector])
        Damaged(std::string(what) + ": veriga mini sektorjev se zanka ali prekriva");
      miniUsed_[sector] = true;
      out.append(miniStream_, static_cast<std::size_t>(sector) * kMiniSectorSize, kMiniSectorSize);
      sector = miniFat_[sector];
    }
    out.resize(static_cast<std::size_t>(size));
    return out;
  }

  void ReadDirectory() {
    // The header's start sector is all that is used here, so the chain is followed to its end
    // mark. The result is whole sectors, hence 4 entries for each 512 bytes.
    directory_ = ReadBigChain(Le32(header_, 48), 0, "imenik", true);
    entryCount_ = directory_.size() / kEntrySize;
    if (entryCount_ == 0)
      Damaged("imenik je prazen");
  }

  void ReadMiniFat() {
    std::uint32_t start = Le32(header_, 60);
    std::uint32_t count = Le32(header_, 64);
    // No mini FAT is valid for a file without small streams. miniFat_ then stays empty, and a
    // small stream that is not empty fails in ReadMiniChain.
    if (count == 0 || start == kEndOfChain)
      return;
    if (count > sectorCount_)
      Damaged("neveljavno število sektorjev mini FAT");
    std::string bytes =
        ReadBigChain(start, static_cast<std::uint64_t>(count) * sectorSize_, "mini FAT");
    miniFat_.reserve(bytes.size() / 4);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
      miniFat_.push_back(Le32(bytes, i));
  }

  // `index` must be below entryCount_. Callers check this before they pass a number taken from the
  // file.
  std::string_view Entry(std::uint32_t index) const {
    return std::string_view(directory_)
        .substr(static_cast<std::size_t>(index) * kEntrySize, kEntrySize);
  }

  std::uint64_t EntrySize(std::string_view entry) const {
    std::uint64_t size = Le32(entry, 120);
    // Version 3 files may leave garbage in the high half.
    if (sectorSize_ != 512)
      size |= static_cast<std::uint64_t>(Le32(entry, 124)) << 32;
    return size;
  }

  // The members of one storage: an in-order walk of its sibling tree, kept
  // on an explicit stack so that a deep or looping tree cannot overflow.
  std::vector<CompoundEntry> ReadStorage(std::uint32_t top, int depth) {
    // Siblings use the explicit stack, but each nested storage is a recursive call, so this limit
    // is what bounds the call stack. The root's members are at depth 0.
    if (depth > 64)
      Damaged("pregloboko gnezdenje shramb");
    std::vector<CompoundEntry> members;
    std::vector<std::uint32_t> stack;
    std::uint32_t node = top;
    while (node != kNoStream || !stack.empty()) {
      // Goes down the left links, stacking each node, so that left siblings come out before their
      // parent. entryUsed_ is shared by all storages, so an entry reached from two places is
      // refused like a loop.
      while (node != kNoStream) {
        if (node >= entryCount_)
          Damaged("vnos imenika je zunaj imenika");
        if (entryUsed_[node])
          Damaged("drevo imenika se zanka");
        entryUsed_[node] = true;
        stack.push_back(node);
        node = Le32(Entry(node), 68);
      }
      std::uint32_t current = stack.back();
      stack.pop_back();
      std::string_view entry = Entry(current);
      unsigned char type = static_cast<unsigned char>(entry[66]);
      if (type == 1 || type == 2) {
        CompoundEntry member;
        member.name = EntryName(entry);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(entry.data()) + 80, 16,
                    member.classId.begin());
        if (type == 1) {
          member.storage = true;
          member.children = ReadStorage(Le32(entry, 76), depth + 1);
        } else {
          std::uint64_t size = EntrySize(entry);
          std::uint32_t start = Le32(entry, 116);
          if (size == 0) {
            // nothing to read
          } else if (size < kMiniStreamCutoff) {
            member.data = ReadMiniChain(start, size, "tok");
          } else {
            member.data = ReadBigChain(start, size, "tok");
          }
        }
        members.push_back(std::move(member));
      } else if (type != 0) {
        Damaged("neznana vrsta vnosa imenika");
      }
      node = Le32(entry, 72);
    }
    return members;
  }

  Source& source_;
  std::uint64_t fileSize_ = 0;
  std::string header_;
  std::size_t sectorSize_ = 512;
  // Sectors after the header, a partial last one included.
  std::uint32_t sectorCount_ = 0;
  std::vector<bool> sectorUsed_;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> miniFat_;
  std::string directory_;
  std::uint32_t entryCount_ = 0;
  std::vector<bool> entryUsed_;
  std::string miniStream_;
  std::vector<bool> miniUsed_;
};

}  // namespace

// Looks at the root's direct members only and returns the first match. The pointer goes into
// `entries`, so adding or removing entries can leave it dangling.
CompoundEntry* CompoundFile::FindStream(std::string_view name) {
  for (CompoundEntry& entry : entries) {
    if (!entry.storage && EqualsNoCase(entry.name, name))
      return &entry;
  }
  return nullptr;
}

CompoundFile ReadCompoundFile(std::string_view bytes) {
  MemorySource source(bytes);
  return Reader(source).Read();
}

CompoundFile ReadCompoundFileFrom(const std::filesystem::path& file) {
  FileSource source(file);
  return Reader(source).Read();
}

}  // namespace quorin
