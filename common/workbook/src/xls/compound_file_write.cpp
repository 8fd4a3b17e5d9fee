// The writer of compound files (compound_file.h).
//
// Version 3 layout (512-byte sectors): the header, then the streams of
// 4,096 bytes and more, each in its own run of sectors, the mini stream
// (the smaller streams, 64 bytes a mini sector), the mini FAT, the
// directory, the FAT and, for files above about 7 MB, the DIFAT sectors
// that list the FAT sectors beyond the header's 109.
#include <algorithm>
#include <cstring>

#include "quorin/text_util.h"
#include "xls/compound_file.h"
#include "xls/compound_file_error.h"
#include "xls/compound_file_sectors.h"

namespace quorin {
namespace {

using namespace ole2;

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
  // The whole file: the tree, then the sectors handed out in the order they
  // are written, then the bytes.
  std::string Layout(const CompoundFile& content) {
    AddTree(content);
    Placement place;
    PlaceMiniStream(place);
    PlaceChains(place);
    PlaceFat(place);
    return Sectors(place);
  }

 private:
  // Where each part of the file goes, in sectors (chains handed out in the
  // order the parts are written).
  struct Placement {
    std::string mini;                    // the mini stream
    std::vector<std::uint32_t> miniFat;  // its chains
    std::uint32_t miniFatStart = kEndOfChain;
    std::uint32_t miniFatSectors = 0;
    std::uint32_t directoryStart = kEndOfChain;
    std::uint32_t directorySectors = 0;
    std::uint32_t fatSectors = 0;
    std::uint32_t difatSectors = 0;
    std::uint32_t difatStart = kEndOfChain;
    std::vector<std::uint32_t> fatList;  // the FAT's own sectors
  };

  void AddTree(const CompoundFile& content) {
    DirEntry root;
    root.name = u"Root Entry";
    root.type = 5;
    root.classId = content.rootClassId;
    entries_.push_back(root);
    std::uint32_t top = AddMembers(content.entries);
    entries_[0].child = top;
  }

  // Streams below the cut-off go into the mini stream, the others into
  // sectors of their own.
  void PlaceMiniStream(Placement& place) {
    for (DirEntry& e : entries_) {
      if (e.type != 2 || e.size == 0 || e.size >= kMiniStreamCutoff)
        continue;
      e.start = static_cast<std::uint32_t>(place.miniFat.size());
      std::uint32_t count = SectorsFor(e.size, kMiniSectorSize);
      for (std::uint32_t k = 0; k + 1 < count; ++k)
        place.miniFat.push_back(e.start + k + 1);
      place.miniFat.push_back(kEndOfChain);
      place.mini += *e.data;
      place.mini.resize(static_cast<std::size_t>(place.miniFat.size()) * kMiniSectorSize, '\0');
    }
  }

  // The large streams, the mini stream (held by the root entry), the mini
  // FAT and the directory, in that order.
  void PlaceChains(Placement& place) {
    for (DirEntry& e : entries_) {
      if (e.type == 2 && e.size >= kMiniStreamCutoff)
        e.start = Chain(SectorsFor(e.size, kSectorSize));
    }
    if (!place.mini.empty()) {
      entries_[0].start = Chain(SectorsFor(place.mini.size(), kSectorSize));
      entries_[0].size = place.mini.size();
    }
    place.miniFatSectors = SectorsFor(place.miniFat.size() * 4, kSectorSize);
    if (place.miniFatSectors > 0)
      place.miniFatStart = Chain(place.miniFatSectors);
    place.directorySectors = SectorsFor(entries_.size() * kEntrySize, kSectorSize);
    place.directoryStart = Chain(place.directorySectors);
  }

  // The FAT covers every sector, its own and the DIFAT's included.
  void PlaceFat(Placement& place) {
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
    for (std::uint32_t k = 0; k < fatSectors; ++k) {
      place.fatList.push_back(static_cast<std::uint32_t>(fat_.size()));
      fat_.push_back(kFatSector);
    }
    place.difatStart = difatSectors > 0 ? static_cast<std::uint32_t>(fat_.size()) : kEndOfChain;
    for (std::uint32_t k = 0; k < difatSectors; ++k)
      fat_.push_back(kDifatSector);
    fat_.resize(std::size_t{fatSectors} * kIdsPerSector, kFreeSector);
    place.fatSectors = fatSectors;
    place.difatSectors = difatSectors;
  }

  static std::string Header(const Placement& place) {
    std::string header(kSectorSize, '\0');
    static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(header.data(), kSignature, 8);
    Put16(header, 24, 0x003E);  // minor version
    Put16(header, 26, 3);       // major version: 512-byte sectors
    Put16(header, 28, 0xFFFE);  // little-endian
    Put16(header, 30, 9);       // sector size 2^9
    Put16(header, 32, 6);       // mini sector size 2^6
    Put32(header, 44, place.fatSectors);
    Put32(header, 48, place.directoryStart);
    Put32(header, 56, kMiniStreamCutoff);
    Put32(header, 60, place.miniFatStart);
    Put32(header, 64, place.miniFatSectors);
    Put32(header, 68, place.difatStart);
    Put32(header, 72, place.difatSectors);
    for (std::size_t k = 0; k < kHeaderFatEntries; ++k)
      Put32(header, 76 + 4 * k, k < place.fatList.size() ? place.fatList[k] : kFreeSector);
    return header;
  }

  // The header, then the sectors in the order Chain() gave them out.
  std::string Sectors(const Placement& place) const {
    std::string out = Header(place);
    out.reserve(kSectorSize * (1 + fat_.size()));
    for (const DirEntry& e : entries_) {
      if (e.type == 2 && e.size >= kMiniStreamCutoff)
        AppendPadded(out, *e.data);
    }
    AppendPadded(out, place.mini);
    std::string ids;
    for (std::uint32_t id : place.miniFat)
      AppendId(ids, id);
    ids.resize(std::size_t{place.miniFatSectors} * kSectorSize, '\xFF');
    out += ids;
    out += Directory(place.directorySectors);
    for (std::uint32_t id : fat_)
      AppendId(out, id);
    std::size_t next = kHeaderFatEntries;
    for (std::uint32_t k = 0; k < place.difatSectors; ++k) {
      std::string sector;
      for (std::size_t i = 0; i + 1 < kIdsPerSector; ++i, ++next)
        AppendId(sector, next < place.fatList.size() ? place.fatList[next] : kFreeSector);
      AppendId(sector, k + 1 < place.difatSectors ? place.difatStart + k + 1 : kEndOfChain);
      out += sector;
    }
    return out;
  }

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
