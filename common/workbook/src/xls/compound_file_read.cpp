#include "xls/compound_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "quorin/text_util.h"
#include "xls/compound_file_error.h"

namespace quorin {
namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;
constexpr std::size_t kEntrySize = 128;
constexpr std::size_t kMiniSectorSize = 64;
constexpr std::uint32_t kMiniStreamCutoff = 4096;

[[noreturn]] void Damaged(const std::string& why) {
  throw CompoundFileError(CompoundFileFailure::Read, "poškodovana datoteka OLE2: " + why);
}

std::uint16_t Le16(std::string_view s, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[pos]) |
                                    (static_cast<unsigned char>(s[pos + 1]) << 8));
}

std::uint32_t Le32(std::string_view s, std::size_t pos) {
  return static_cast<std::uint32_t>(Le16(s, pos)) |
         (static_cast<std::uint32_t>(Le16(s, pos + 2)) << 16);
}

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
        AppendUtf8(name, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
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

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, std::size_t count, char* out) override {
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

class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}

  CompoundFile Read() {
    ReadHeader();
    ReadFat();
    ReadDirectory();
    std::string_view root = Entry(0);
    if (static_cast<unsigned char>(root[66]) != 5)
      Damaged("ni korenskega vnosa");
    std::uint64_t miniSize = EntrySize(root);
    ReadMiniFat();
    miniStream_ = ReadBigChain(Le32(root, 116), miniSize, "mini tok");
    miniUsed_.assign(miniStream_.size() / kMiniSectorSize, false);

    CompoundFile result;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(root.data()) + 80, 16,
                result.rootClassId.begin());
    entryUsed_.assign(entryCount_, false);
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
    if (shift != 9 && shift != 12)
      Damaged("neveljavna velikost sektorja");
    sectorSize_ = std::size_t{1} << shift;
    if (Le16(header_, 32) != 6)
      Damaged("neveljavna velikost mini sektorja");
    if (Le32(header_, 56) != kMiniStreamCutoff)
      Damaged("neveljavna meja mini toka");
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
    std::size_t at = out.size();
    out.resize(at + sectorSize_, '\0');
    source_.ReadAt((static_cast<std::uint64_t>(sector) + 1) * sectorSize_, sectorSize_,
                   out.data() + at);
  }

  std::string_view SectorBytes(std::uint32_t sector, std::string& buffer) {
    buffer.clear();
    AppendSector(sector, buffer);
    return buffer;
  }

  void Claim(std::uint32_t sector, const char* what) {
    if (sector >= sectorCount_) {
      Damaged(std::string(what) + ": sektor " + std::to_string(sector) + " je zunaj datoteke");
    }
    if (sectorUsed_[sector]) {
      Damaged(std::string(what) + ": veriga sektorjev se zanka ali prekriva");
    }
    sectorUsed_[sector] = true;
  }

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
    for (std::size_t i = 0; i < 109 && fatList.size() < fatSectors; ++i) {
      fatList.push_back(Le32(header_, 76 + 4 * i));
    }
    std::uint32_t next = difatStart;
    std::string padded;
    for (std::uint32_t n = 0; n < difatSectors && fatList.size() < fatSectors; ++n) {
      Claim(next, "DIFAT");
      std::string_view sector = SectorBytes(next, padded);
      std::size_t perSector = sectorSize_ / 4 - 1;
      for (std::size_t i = 0; i < perSector && fatList.size() < fatSectors; ++i) {
        fatList.push_back(Le32(sector, 4 * i));
      }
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
    if (!untilEnd && size > static_cast<std::uint64_t>(sectorCount_) * sectorSize_) {
      Damaged(std::string(what) + ": velikost presega datoteko");
    }
    std::string out;
    std::uint64_t count = untilEnd ? sectorCount_ : (size + sectorSize_ - 1) / sectorSize_;
    if (!untilEnd)
      out.reserve(static_cast<std::size_t>(count * sectorSize_));
    std::uint32_t sector = start;
    for (std::uint64_t n = 0; n < count; ++n) {
      if (untilEnd && sector == kEndOfChain)
        return out;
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
    directory_ = ReadBigChain(Le32(header_, 48), 0, "imenik", true);
    entryCount_ = directory_.size() / kEntrySize;
    if (entryCount_ == 0)
      Damaged("imenik je prazen");
  }

  void ReadMiniFat() {
    std::uint32_t start = Le32(header_, 60);
    std::uint32_t count = Le32(header_, 64);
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
    if (depth > 64)
      Damaged("pregloboko gnezdenje shramb");
    std::vector<CompoundEntry> members;
    std::vector<std::uint32_t> stack;
    std::uint32_t node = top;
    while (node != kNoStream || !stack.empty()) {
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

// --- writer ---
//
// Version 3 layout (512-byte sectors): the header, then the streams of
// 4,096 bytes and more, each in its own run of sectors, the mini stream
// (the smaller streams, 64 bytes a mini sector), the mini FAT, the
// directory, the FAT and, for files above about 7 MB, the DIFAT sectors
// that list the FAT sectors beyond the header's 109.

constexpr std::size_t kSectorSize = 512;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFFu;
constexpr std::uint32_t kFatSector = 0xFFFFFFFDu;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFCu;
constexpr std::size_t kHeaderFatEntries = 109;
constexpr std::size_t kIdsPerSector = kSectorSize / 4;
constexpr std::size_t kMaxNameUnits = 31;  // and a terminating NUL

void Put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& out, std::size_t at, std::uint32_t v) {
  Put16(out, at, static_cast<std::uint16_t>(v & 0xFFFF));
  Put16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t SectorsFor(std::uint64_t bytes, std::size_t sectorSize) {
  return static_cast<std::uint32_t>((bytes + sectorSize - 1) / sectorSize);
}

// The order of siblings in a storage's tree: shorter names first, names of
// one length by their upper-case UTF-16 code units. Upper case here covers
// ASCII and Latin-1, the letters that stream and storage names use.
char16_t UpperUnit(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
    return static_cast<char16_t>(c - 0x20);
  return c;
}

bool NameLess(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size())
    return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperUnit(a[i]) != UpperUnit(b[i]))
      return UpperUnit(a[i]) < UpperUnit(b[i]);
  }
  return false;
}

struct DirEntry {
  std::u16string name;
  unsigned char type = 0;  // 1 storage, 2 stream, 5 root
  bool red = false;
  std::uint32_t left = kNoStream;
  std::uint32_t right = kNoStream;
  std::uint32_t child = kNoStream;
  std::array<std::uint8_t, 16> classId{};
  std::uint32_t start = kEndOfChain;
  std::uint64_t size = 0;
  const std::string* data = nullptr;  // a stream's bytes
};

class Writer {
 public:
  std::string Layout(const CompoundFile& content) {
    DirEntry root;
    root.name = u"Root Entry";
    root.type = 5;
    root.classId = content.rootClassId;
    entries_.push_back(root);
    std::uint32_t top = AddMembers(content.entries);
    entries_[0].child = top;

    // Streams below the cut-off go into the mini stream, the others into
    // sectors of their own; the root entry holds the mini stream.
    std::string mini;
    std::vector<std::uint32_t> miniFat;
    for (DirEntry& e : entries_) {
      if (e.type != 2 || e.size == 0 || e.size >= kMiniStreamCutoff)
        continue;
      e.start = static_cast<std::uint32_t>(miniFat.size());
      std::uint32_t count = SectorsFor(e.size, kMiniSectorSize);
      for (std::uint32_t k = 0; k + 1 < count; ++k)
        miniFat.push_back(e.start + k + 1);
      miniFat.push_back(kEndOfChain);
      mini += *e.data;
      mini.resize(static_cast<std::size_t>(miniFat.size()) * kMiniSectorSize, '\0');
    }
    for (DirEntry& e : entries_) {
      if (e.type == 2 && e.size >= kMiniStreamCutoff)
        e.start = Chain(SectorsFor(e.size, kSectorSize));
    }
    if (!mini.empty()) {
      entries_[0].start = Chain(SectorsFor(mini.size(), kSectorSize));
      entries_[0].size = mini.size();
    }
    std::uint32_t miniFatStart = kEndOfChain;
    std::uint32_t miniFatSectors = SectorsFor(miniFat.size() * 4, kSectorSize);
    if (miniFatSectors > 0)
      miniFatStart = Chain(miniFatSectors);
    std::uint32_t directorySectors = SectorsFor(entries_.size() * kEntrySize, kSectorSize);
    std::uint32_t directoryStart = Chain(directorySectors);

    // The FAT covers every sector, its own and the DIFAT's included.
    std::uint32_t dataSectors = static_cast<std::uint32_t>(fat_.size());
    std::uint32_t fatSectors = 1;
    std::uint32_t difatSectors = 0;
    for (;;) {
      difatSectors = fatSectors <= kHeaderFatEntries
                         ? 0
                         : SectorsFor(fatSectors - kHeaderFatEntries, kIdsPerSector - 1);
      std::uint64_t total = std::uint64_t{dataSectors} + fatSectors + difatSectors;
      if (total <= std::uint64_t{fatSectors} * kIdsPerSector)
        break;
      ++fatSectors;
    }
    if (std::uint64_t{dataSectors} + fatSectors + difatSectors >= 0xFFFFFFFAu)
      throw CompoundFileError(CompoundFileFailure::Write, "dokument OLE2 je prevelik");
    std::vector<std::uint32_t> fatList;
    for (std::uint32_t k = 0; k < fatSectors; ++k) {
      fatList.push_back(static_cast<std::uint32_t>(fat_.size()));
      fat_.push_back(kFatSector);
    }
    std::uint32_t difatStart =
        difatSectors > 0 ? static_cast<std::uint32_t>(fat_.size()) : kEndOfChain;
    for (std::uint32_t k = 0; k < difatSectors; ++k)
      fat_.push_back(kDifatSector);
    fat_.resize(std::size_t{fatSectors} * kIdsPerSector, kFreeSector);

    std::string header(kSectorSize, '\0');
    static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(header.data(), kSignature, 8);
    Put16(header, 24, 0x003E);  // minor version
    Put16(header, 26, 3);       // major version: 512-byte sectors
    Put16(header, 28, 0xFFFE);  // little-endian
    Put16(header, 30, 9);       // sector size 2^9
    Put16(header, 32, 6);       // mini sector size 2^6
    Put32(header, 44, fatSectors);
    Put32(header, 48, directoryStart);
    Put32(header, 56, kMiniStreamCutoff);
    Put32(header, 60, miniFatStart);
    Put32(header, 64, miniFatSectors);
    Put32(header, 68, difatStart);
    Put32(header, 72, difatSectors);
    for (std::size_t k = 0; k < kHeaderFatEntries; ++k)
      Put32(header, 76 + 4 * k, k < fatList.size() ? fatList[k] : kFreeSector);

    // The sectors in the order Chain() gave them out.
    std::string out = std::move(header);
    out.reserve(kSectorSize * (1 + fat_.size()));
    for (const DirEntry& e : entries_) {
      if (e.type == 2 && e.size >= kMiniStreamCutoff)
        AppendPadded(out, *e.data);
    }
    AppendPadded(out, mini);
    std::string ids;
    for (std::uint32_t id : miniFat)
      AppendId(ids, id);
    ids.resize(std::size_t{miniFatSectors} * kSectorSize, '\xFF');
    out += ids;
    out += Directory(directorySectors);
    for (std::uint32_t id : fat_)
      AppendId(out, id);
    std::size_t next = kHeaderFatEntries;
    for (std::uint32_t k = 0; k < difatSectors; ++k) {
      std::string sector;
      for (std::size_t i = 0; i + 1 < kIdsPerSector; ++i, ++next)
        AppendId(sector, next < fatList.size() ? fatList[next] : kFreeSector);
      AppendId(sector, k + 1 < difatSectors ? difatStart + k + 1 : kEndOfChain);
      out += sector;
    }
    return out;
  }

 private:
  // Adds the members of one storage and returns the root of their tree.
  std::uint32_t AddMembers(const std::vector<CompoundEntry>& members) {
    std::vector<std::uint32_t> ids;
    for (const CompoundEntry& member : members) {
      DirEntry e;
      e.name = Utf8ToUtf16(member.name);
      if (e.name.empty() || e.name.size() > kMaxNameUnits) {
        throw CompoundFileError(CompoundFileFailure::Write,
                                "neveljavno ime vnosa OLE2 '" + member.name + "'");
      }
      e.type = member.storage ? 1 : 2;
      e.classId = member.classId;
      if (!member.storage) {
        if (member.data.size() > 0xFFFFFFFFu)
          throw CompoundFileError(CompoundFileFailure::Write,
                                  "tok OLE2 '" + member.name + "' je prevelik");
        e.size = member.data.size();
        e.data = &member.data;
      }
      ids.push_back(static_cast<std::uint32_t>(entries_.size()));
      entries_.push_back(std::move(e));
      if (member.storage) {
        std::uint32_t child = AddMembers(member.children);
        entries_[ids.back()].child = child;
      }
    }
    // Two members of one name (a damaged foreign file) keep their order:
    // readers walk the whole tree.
    std::stable_sort(ids.begin(), ids.end(), [this](std::uint32_t a, std::uint32_t b) {
      return NameLess(entries_[a].name, entries_[b].name);
    });
    // A balanced tree by halving; the nodes of its last, incomplete level
    // are red, all others black, so every path has the same black height.
    std::size_t depth = 0;
    while ((std::size_t{1} << (depth + 1)) <= ids.size() + 1)
      ++depth;
    return Balance(ids, 0, ids.size(), 1, depth);
  }

  std::uint32_t Balance(const std::vector<std::uint32_t>& ids, std::size_t from, std::size_t to,
                        std::size_t level, std::size_t blackLevels) {
    if (from >= to)
      return kNoStream;
    std::size_t middle = from + (to - from) / 2;
    DirEntry& node = entries_[ids[middle]];
    node.red = level > blackLevels;
    std::uint32_t left = Balance(ids, from, middle, level + 1, blackLevels);
    std::uint32_t right = Balance(ids, middle + 1, to, level + 1, blackLevels);
    entries_[ids[middle]].left = left;
    entries_[ids[middle]].right = right;
    return ids[middle];
  }

  // Hands out the next `count` sectors as one chain; returns its first.
  std::uint32_t Chain(std::uint32_t count) {
    std::uint32_t first = static_cast<std::uint32_t>(fat_.size());
    for (std::uint32_t k = 1; k < count; ++k)
      fat_.push_back(first + k);
    fat_.push_back(kEndOfChain);
    return first;
  }

  static void AppendId(std::string& out, std::uint32_t id) {
    out.resize(out.size() + 4);
    Put32(out, out.size() - 4, id);
  }

  static void AppendPadded(std::string& out, std::string_view bytes) {
    out += bytes;
    out.resize(out.size() + (kSectorSize - bytes.size() % kSectorSize) % kSectorSize, '\0');
  }

  std::string Directory(std::uint32_t sectors) const {
    std::string out(std::size_t{sectors} * kSectorSize, '\0');
    for (std::size_t k = 0; k < std::size_t{sectors} * kSectorSize / kEntrySize; ++k) {
      std::size_t at = k * kEntrySize;
      if (k >= entries_.size()) {  // unused: no siblings, no child
        Put32(out, at + 68, kNoStream);
        Put32(out, at + 72, kNoStream);
        Put32(out, at + 76, kNoStream);
        continue;
      }
      const DirEntry& e = entries_[k];
      for (std::size_t i = 0; i < e.name.size(); ++i)
        Put16(out, at + 2 * i, static_cast<std::uint16_t>(e.name[i]));
      Put16(out, at + 64, static_cast<std::uint16_t>(2 * (e.name.size() + 1)));
      out[at + 66] = static_cast<char>(e.type);
      out[at + 67] = static_cast<char>(e.red ? 0 : 1);
      Put32(out, at + 68, e.left);
      Put32(out, at + 72, e.right);
      Put32(out, at + 76, e.child);
      std::memcpy(out.data() + at + 80, e.classId.data(), 16);
      Put32(out, at + 116, e.type == 1 ? 0 : e.start);
      Put32(out, at + 120, static_cast<std::uint32_t>(e.size));
    }
    return out;
  }

  std::vector<DirEntry> entries_;
  std::vector<std::uint32_t> fat_;
};

}  // namespace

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

void WriteCompoundFile(FileSystem& files, const std::filesystem::path& file,
                       const CompoundFile& content) {
  // Written straight into `file`: the caller writes to a temporary file of
  // its own and replaces the destination with it.
  const std::string bytes = Writer().Layout(content);
  try {
    const auto out = files.OpenWritable(file, WriteMode::Truncate);
    out->Append(bytes);
    out->Sync();
    out->Close();
  } catch (const FileError& e) {
    throw CompoundFileError(CompoundFileFailure::Write, e.what());
  }
}

}  // namespace quorin
