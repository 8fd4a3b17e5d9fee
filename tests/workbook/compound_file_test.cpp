// The OLE2 container writer: what it writes reads back whole, in the layout
// the format prescribes (mini stream below 4,096 bytes, regular sectors from
// there, DIFAT beyond 109 FAT sectors, ordered red-black sibling trees), and
// files that the earlier libgsf-based writer made survive a rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quorin/xls_format.h"
#include "support/test_support.h"
#include "xls/biff8_workbook.h"
#include "xls/compound_file.h"

namespace quorin {
namespace {

using test::TestFolder;

const std::filesystem::path kFixtures = std::filesystem::path(QUORIN_FIXTURE_DIR) / "xls";

// Builds the value from the highest byte down, since the file stores numbers low byte first: bytes
// 01 02 00 00 give 0x0201, or 513. The cast to unsigned char keeps bytes of 0x80 and above from
// being sign-extended into the upper bits. There is no bounds check, so the caller must keep pos +
// 3 inside the string.
std::uint32_t Get32(const std::string& s, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t Get16(const std::string& s, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[pos]) |
                                    (static_cast<unsigned char>(s[pos + 1]) << 8));
}

// Marks an absent sibling or child link in a directory entry. It differs from 0xFFFFFFFE, which
// ends a sector chain and is what an empty stream has as its start.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The directory of a version 3 file, read here from the bytes on their own
// (header, DIFAT, FAT, directory chain), apart from the reader under test.
struct RawEntry {
  std::u16string name;
  int type = 0;
  // The file stores the colour as a byte in which 0 means red, so ReadRaw inverts it.
  bool red = false;
  // The links are indexes into RawFile::entries. What `start` counts depends on `size`: regular
  // sectors from 4,096 bytes up, 64-byte mini sectors below that. For the root entry it is the
  // regular sector where the mini stream begins.
  std::uint32_t left = kNone, right = kNone, child = kNone, start = 0, size = 0;
};

struct RawFile {
  std::string bytes;
  std::vector<std::uint32_t> fatSectors;
  // Indexed by sector number; the value is the next sector of the same chain, or a marker from
  // 0xFFFFFFFA up.
  std::vector<std::uint32_t> fat;
  // Unused slots are kept too, because the tree links count every slot of the directory.
  std::vector<RawEntry> entries;
};

// Follows the header to the FAT, then the FAT to the directory. Sector n lies at (n + 1) * 512
// because the header fills the first 512 bytes. The checks are EXPECT rather than ASSERT since a
// fatal assertion needs a function returning void, so reading goes on after a mismatch.
RawFile ReadRaw(const std::filesystem::path& file) {
  RawFile raw;
  raw.bytes = test::ReadWholeFile(file);
  const std::string& b = raw.bytes;
  EXPECT_EQ(Get16(b, 26), 3);
  EXPECT_EQ(Get16(b, 30), 9);
  const std::uint32_t count = Get32(b, 44);
  // The header has room for 109 FAT sector numbers: 76 + 4 * 109 = 512, its very end.
  for (std::uint32_t i = 0; i < count && i < 109; ++i)
    raw.fatSectors.push_back(Get32(b, 76 + 4 * i));
  // A DIFAT sector holds 127 more numbers, and its last four bytes, at 508, name the next DIFAT
  // sector. The count ends the loop, not an end marker: with 144 FAT sectors, 109 come from the
  // header and 35 from the first DIFAT sector; with 109 or fewer the body does not run.
  for (std::uint32_t difat = Get32(b, 68); raw.fatSectors.size() < count;) {
    for (std::size_t i = 0; i < 127 && raw.fatSectors.size() < count; ++i)
      raw.fatSectors.push_back(Get32(b, (difat + 1) * 512 + 4 * i));
    difat = Get32(b, (difat + 1) * 512 + 508);
  }
  // The FAT sectors must be joined in the order listed, 128 entries from each, or an index into
  // `fat` would no longer be a sector number.
  for (std::uint32_t sector : raw.fatSectors) {
    for (std::size_t i = 0; i < 128; ++i)
      raw.fat.push_back(Get32(b, (sector + 1) * 512 + 4 * i));
  }
  // Values from 0xFFFFFFFA up are markers, not sectors, so the end-of-chain value stops the walk.
  // A link past the end of the FAT makes at() throw.
  for (std::uint32_t sector = Get32(b, 48); sector < 0xFFFFFFFAu; sector = raw.fat.at(sector)) {
    for (std::size_t e = 0; e < 4; ++e) {
      const std::size_t at = (sector + 1) * 512 + 128 * e;
      RawEntry entry;
      // The length at offset 64 is in bytes and includes the closing null character. "Root Entry"
      // has 22, so i runs from 0 to 9 and the null is left out; a length of 0 gives an empty name.
      for (std::size_t i = 0; 2 * i + 2 < Get16(b, at + 64); ++i)
        entry.name += static_cast<char16_t>(Get16(b, at + 2 * i));
      entry.type = static_cast<unsigned char>(b[at + 66]);
      entry.red = b[at + 67] == 0;
      entry.left = Get32(b, at + 68);
      entry.right = Get32(b, at + 72);
      entry.child = Get32(b, at + 76);
      entry.start = Get32(b, at + 116);
      entry.size = Get32(b, at + 120);
      raw.entries.push_back(entry);
    }
  }
  return raw;
}

// Scans the slots in file order instead of walking the tree, so it finds nested entries as well
// and does not depend on the tree being right. The first exact match wins, so tests look up names
// that occur once. The pointer refers into `raw` and is valid only as long as its entries are.
const RawEntry* FindRaw(const RawFile& raw, const std::u16string& name) {
  for (const RawEntry& e : raw.entries) {
    if (e.type != 0 && e.name == name)
      return &e;
  }
  return nullptr;
}

// The bytes repeat every 23, which divides neither 64 nor 512, so neighbouring sectors of a stream
// begin with different bytes (512 leaves a remainder of 6) and a misplaced sector shows up.
CompoundEntry Stream(std::string name, std::size_t size, char seed = 'a') {
  CompoundEntry e;
  e.name = std::move(name);
  for (std::size_t i = 0; i < size; ++i)
    e.data += static_cast<char>(seed + static_cast<char>(i % 23));
  return e;
}

CompoundEntry Storage(std::string name, std::vector<CompoundEntry> children) {
  CompoundEntry e;
  e.name = std::move(name);
  e.storage = true;
  e.children = std::move(children);
  return e;
}

// The tree as text, one line per entry, with a digest of each stream's bytes.
void Describe(const std::vector<CompoundEntry>& members, const std::string& path,
              std::string& out) {
  // The full path goes on every line, so an entry still shows its parent once the lines are
  // sorted. std::hash is guaranteed to repeat its results only within one run of the program, so
  // these digests may be compared with each other but not with a fixed text.
  for (const CompoundEntry& e : members) {
    out += path + e.name + (e.storage ? "/" : "") + " class=";
    for (std::uint8_t c : e.classId)
      out += std::to_string(c) + ".";
    if (e.storage) {
      out += "\n";
      Describe(e.children, path + e.name + "/", out);
    } else {
      out += " size=" + std::to_string(e.data.size()) +
             " hash=" + std::to_string(std::hash<std::string>{}(e.data)) + "\n";
    }
  }
}

// The whole file so described, its lines sorted: the format keeps siblings
// in its own order, not in the order they were added.
std::string Describe(const CompoundFile& file) {
  std::string out = "root class=";
  for (std::uint8_t c : file.rootClassId)
    out += std::to_string(c) + ".";
  out += "\n";
  std::string members;
  Describe(file.entries, "", members);
  std::vector<std::string> lines;
  std::istringstream in(members);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines)
    out += line + "\n";
  return out;
}

TEST(CompoundFileWriterTest, FilesOfTheLibgsfWriterKeepEveryStreamAndStorage) {
  // Written by the earlier libgsf-based writer: a new workbook (its
  // Workbook stream in the mini stream) and a foreign-shaped container with
  // class ids, nested storages, property-set names and streams around the
  // mini stream cut-off.
  for (const char* name : {"gsf_new.xls", "gsf_foreign.xls"}) {
    SCOPED_TRACE(name);
    const CompoundFile old = ReadCompoundFileFrom(kFixtures / name);
    // Two empty trees would compare equal below, so an empty reading has to fail here.
    ASSERT_FALSE(old.entries.empty());
    TestFolder folder;
    WriteCompoundFile(test::NativeFiles(), folder / "new.xls", old);
    const CompoundFile rewritten = ReadCompoundFileFrom(folder / "new.xls");
    EXPECT_EQ(Describe(rewritten), Describe(old));
  }
  // The comparison above cannot show what the reader drops from both files, so some names, class
  // ids and a size are checked against fixed text. Class id bytes are printed in decimal.
  const CompoundFile foreign = ReadCompoundFileFrom(kFixtures / "gsf_foreign.xls");
  const std::string tree = Describe(foreign);
  for (const char* part : {"\x05SummaryInformation class=", "_VBA_PROJECT_CUR/VBA/Modul čšž class=",
                           "_VBA_PROJECT_CUR/ class=144.145.",
                           "Exact4096 class=0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0. "
                           "size=4096"}) {
    EXPECT_NE(tree.find(part), std::string::npos) << part << "\n" << tree;
  }
}

TEST(CompoundFileWriterTest, StreamsOfEverySizeReadBackAndLieWhereTheirSizeSays) {
  // Below 4,096 bytes in the mini stream (64-byte mini sectors), from there
  // in regular 512-byte sectors; sizes at every boundary.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 70000};
  CompoundFile file;
  // Setting the first and the last byte to different values reveals a class id that is cut short
  // or reversed.
  file.rootClassId[0] = 0x10;
  file.rootClassId[15] = 0xEF;
  std::vector<CompoundEntry> nested;
  for (std::size_t size : sizes) {
    file.entries.push_back(Stream("s" + std::to_string(size), size));
    nested.push_back(Stream("n" + std::to_string(size), size, 'A'));
  }
  file.entries.push_back(Storage("Inner", std::move(nested)));
  file.entries.back().classId[3] = 7;
  TestFolder folder;
  WriteCompoundFile(test::NativeFiles(), folder / "sizes.bin", file);
  EXPECT_EQ(Describe(ReadCompoundFileFrom(folder / "sizes.bin")), Describe(file));

  // The round trip above would also pass if writer and reader shared a mistake, so the layout is
  // checked again on the raw bytes.
  const RawFile raw = ReadRaw(folder / "sizes.bin");
  EXPECT_EQ(raw.bytes.size() % 512, 0u);
  const RawEntry& root = raw.entries.at(0);
  EXPECT_EQ(root.type, 5);
  EXPECT_EQ(root.name, u"Root Entry");
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "s" + std::to_string(size);
    const RawEntry* entry = FindRaw(raw, std::u16string(name.begin(), name.end()));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->size, size);
    const std::string expected = Stream(name, size).data;
    if (size == 0) {
      // An empty stream owns no sector; its start is the end-of-chain marker.
      EXPECT_EQ(entry->start, 0xFFFFFFFEu);
    } else if (size >= 4096) {
      // The first regular sector holds the stream's first bytes.
      EXPECT_EQ(raw.bytes.substr((entry->start + 1) * 512, 512), expected.substr(0, 512));
    } else {
      // Mini sector `start` of the mini stream, which begins at the root's sector.
      std::uint32_t sector = root.start;
      // A regular sector holds 512 / 64 = 8 mini sectors. For start 19 the loop follows 19 / 8 = 2
      // links along the mini stream's chain, and the data then lies 19 % 8 = 3 mini sectors, 192
      // bytes, into that sector.
      for (std::uint32_t skip = entry->start / 8; skip > 0; --skip)
        sector = raw.fat.at(sector);
      const std::size_t at = (sector + 1) * 512 + (entry->start % 8) * 64;
      const std::size_t first = std::min<std::size_t>(size, 64);
      EXPECT_EQ(raw.bytes.substr(at, first), expected.substr(0, first));
    }
  }
}

TEST(CompoundFileWriterTest, LargeFileListsItsFatSectorsBeyondTheHeaderInDifatSectors) {
  // 9 MB need 144 FAT sectors: 109 in the header, the rest in a DIFAT sector.
  CompoundFile file;
  // The data alone takes 18,432 sectors, which exactly fills 144 FAT sectors of 128 entries; the
  // other sectors of the file need entries on top of that. One DIFAT sector is enough for up to
  // 109 + 127 = 236.
  file.entries.push_back(Stream("Workbook", 9 * 1024 * 1024, '0'));
  file.entries.push_back(Stream("small", 100));
  TestFolder folder;
  WriteCompoundFile(test::NativeFiles(), folder / "big.xls", file);
  const RawFile raw = ReadRaw(folder / "big.xls");
  EXPECT_GT(raw.fatSectors.size(), 109u);
  EXPECT_EQ(Get32(raw.bytes, 72), 1u);  // one DIFAT sector
  for (std::uint32_t sector : raw.fatSectors)
    EXPECT_EQ(raw.fat.at(sector), 0xFFFFFFFDu) << sector;    // marked as FAT
  EXPECT_EQ(raw.fat.at(Get32(raw.bytes, 68)), 0xFFFFFFFCu);  // marked as DIFAT
  EXPECT_EQ(Describe(ReadCompoundFileFrom(folder / "big.xls")), Describe(file));
}

// Walks the sibling tree below `node`: names in order, no red node with a
// red child, the same number of black nodes on every path.
void CheckTree(const RawFile& raw, std::uint32_t node, std::vector<std::u16string>& inOrder,
               int blacks, std::vector<int>& pathBlacks, bool parentRed) {
  // A missing child ends a path, so the count of black nodes is recorded here, once for each
  // absent link. The caller compares the counts, as a single call cannot know the others.
  if (node == kNone) {
    pathBlacks.push_back(blacks);
    return;
  }
  const RawEntry& e = raw.entries.at(node);
  EXPECT_FALSE(parentRed && e.red) << "red node below a red node";
  // Left subtree, own name, right subtree: this order makes `inOrder` come out sorted if the tree
  // is. A black node adds one to the count handed to both sides.
  CheckTree(raw, e.left, inOrder, blacks + (e.red ? 0 : 1), pathBlacks, e.red);
  inOrder.push_back(e.name);
  CheckTree(raw, e.right, inOrder, blacks + (e.red ? 0 : 1), pathBlacks, e.red);
}

TEST(CompoundFileWriterTest, SiblingsFormOrderedRedBlackTrees) {
  // Readers find a name by walking the tree: shorter names first, names of
  // one length by their upper-case letters.
  for (std::size_t count : {1u, 2u, 3u, 7u, 8u, 21u, 40u}) {
    // The counts include full trees (1, 3 and 7 nodes) and sizes just past one, such as 8, where a
    // new level begins.
    SCOPED_TRACE(count);
    CompoundFile file;
    std::vector<CompoundEntry> members;
    for (std::size_t i = 0; i < count; ++i) {
      // Varies length, letter and case: i = 0 gives "A0", i = 1 "bb1", i = 7 "hhh7". The number at
      // the end keeps the names distinct.
      std::string name = std::string(1 + i % 5, static_cast<char>((i % 2 ? 'a' : 'A') + i % 26));
      name += std::to_string(i);
      members.push_back(Stream(name, i * 10));
    }
    file.entries = members;
    // The same names appear again inside a storage, as names need to differ only among siblings.
    file.entries.push_back(Storage("Storage", members));
    TestFolder folder;
    WriteCompoundFile(test::NativeFiles(), folder / "tree.bin", file);
    const RawFile raw = ReadRaw(folder / "tree.bin");
    // Slot 0 is the root entry itself and cannot be a child, so 0 can stand for the root's own
    // tree here.
    for (std::uint32_t parent : {0u, FindRaw(raw, u"Storage")->child}) {
      std::uint32_t top = parent == 0 ? raw.entries[0].child : parent;
      std::vector<std::u16string> inOrder;
      std::vector<int> pathBlacks;
      EXPECT_FALSE(raw.entries.at(top).red) << "red root";
      CheckTree(raw, top, inOrder, 0, pathBlacks, false);
      // The root's tree also holds the entry "Storage", hence one more.
      EXPECT_EQ(inOrder.size(), parent == 0 ? count + 1 : count);
      for (std::size_t i = 1; i < inOrder.size(); ++i) {
        const std::u16string& a = inOrder[i - 1];
        const std::u16string& b = inOrder[i];
        // Only ASCII letters are folded, which is enough for the names made above. Without
        // folding, "C" would sort before "b".
        std::u16string upperA = a, upperB = b;
        for (auto& c : upperA)
          c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        for (auto& c : upperB)
          c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        // The comparison is strict, so two equal names side by side fail as well.
        EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && upperA < upperB))
            << std::string(a.begin(), a.end()) << " before " << std::string(b.begin(), b.end());
      }
      ASSERT_FALSE(pathBlacks.empty());
      for (int blacks : pathBlacks)
        EXPECT_EQ(blacks, pathBlacks.front());
    }
  }
}

std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += part;
  return out;
}

// The limit of 31 counts UTF-16 units, not bytes: 31 times "č" is 62 bytes in UTF-8 and still
// fits, while a letter beyond U+FFFF uses two units, so 29 + 2 fits and 30 + 2 does not.
TEST(CompoundFileWriterTest, NamesTheFormatCannotHoldAreRefusedBeforeTheFileIsWritten) {
  const struct {
    const char* what;
    std::string name;
    bool refused;
  } cases[] = {
      {"empty", "", true},
      {"31 characters", std::string(31, 'x'), false},
      {"32 characters", std::string(32, 'x'), true},
      {"31 letters beyond ASCII", Repeat("č", 31), false},
      {"32 letters beyond ASCII", Repeat("č", 32), true},
      {"a letter beyond U+FFFF takes two of the 31", Repeat("x", 29) + "\xf0\x9f\x98\x80", false},
      {"and cannot be the 31st", Repeat("x", 30) + "\xf0\x9f\x98\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompoundFile file;
    // The name sits inside a storage, so the check has to reach nested entries too.
    file.entries.push_back(Storage("Outer", {Stream(c.name, 10)}));
    TestFolder folder;
    if (c.refused) {
      EXPECT_THROW(WriteCompoundFile(test::NativeFiles(), folder / "f.bin", file),
                   CompoundFileError);
      EXPECT_FALSE(std::filesystem::exists(folder / "f.bin"));
    } else {
      WriteCompoundFile(test::NativeFiles(), folder / "f.bin", file);
      EXPECT_EQ(Describe(ReadCompoundFileFrom(folder / "f.bin")), Describe(file));
    }
  }
}

TEST(CompoundFileWriterTest, UnwritableFileIsReported) {
  TestFolder folder;
  CompoundFile file;
  file.entries.push_back(Stream("Workbook", 10));
  // The folder "missing" is not created, so opening the file fails; callers get the same exception
  // type as for a refused name.
  EXPECT_THROW(WriteCompoundFile(test::NativeFiles(), folder / "missing" / "f.xls", file),
               CompoundFileError);
}

// --- the .xls container ---

std::vector<WorkbookCell> Row(double weight) {
  WorkbookCell number;
  number.column = 1;
  number.type = CellType::Number;
  number.number = weight;
  // The type is left as WorkbookCell sets it, unlike the number cell above.
  WorkbookCell text;
  text.column = 2;
  text.text = "kg čšž";
  return {number, text};
}

TEST(XlsContainerTest, WorkbookStreamLiesInRegularSectorsAndForeignStreamsStay) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"new workbook",
       [](const std::filesystem::path& file) {
         HeaderRow header;
         header.cells = {{1, "teza", true, true}};
         MakeXlsFormat()->Create(test::NativeFiles(), file, header, {Row(1)});
       }},
      {"appended to a libgsf file with the stream in the mini stream",
       [](const std::filesystem::path& file) {
         MakeXlsFormat()->Append(test::NativeFiles(), kFixtures / "gsf_new.xls", file, {Row(2)});
       }},
      {"appended to a foreign container",
       [](const std::filesystem::path& file) {
         MakeXlsFormat()->Append(test::NativeFiles(), kFixtures / "gsf_foreign.xls", file,
                                 {Row(3)});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    c.make(folder / "out.xls");
    const RawFile raw = ReadRaw(folder / "out.xls");
    const RawEntry* workbook = FindRaw(raw, u"Workbook");
    ASSERT_NE(workbook, nullptr);
    // From this size on `start` is a regular sector number, which the offset below relies on.
    EXPECT_GE(workbook->size, 4096u);
    // Regular sectors: the stream begins with the BOF record of the globals.
    EXPECT_EQ(Get16(raw.bytes, (workbook->start + 1) * 512), 0x0809);
  }

  // Everything but the Workbook stream carried over unchanged.
  TestFolder folder;
  MakeXlsFormat()->Append(test::NativeFiles(), kFixtures / "gsf_foreign.xls", folder / "out.xls",
                          {Row(3)});
  CompoundFile before = ReadCompoundFileFrom(kFixtures / "gsf_foreign.xls");
  CompoundFile after = ReadCompoundFileFrom(folder / "out.xls");
  // The appended row changes this stream, so its bytes are emptied on both sides; its name and
  // class id are still compared.
  before.FindStream("Workbook")->data.clear();
  after.FindStream("Workbook")->data.clear();
  EXPECT_EQ(Describe(after), Describe(before));
}

}  // namespace
}  // namespace quorin
