// The in-place zip append engine: the rewrite that puts a part last with a
// flush point, appends at that point read back by Python's zipfile, the
// checks that send a file changed elsewhere to the full rewrite, and a
// crash at every step of an append.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "support/fault_file_system.h"
#include "support/test_support.h"
#include "support/workbook_support.h"
#include "zip/rollback_journal.h"
#include "zip/zip_tail.h"

namespace quorin::workbook {
namespace {

using test::FaultFileSystem;
using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

constexpr const char* kPart = "xl/worksheets/sheet1.xml";
const std::string kHead = "<sheet><rows><r>0</r>";
const std::string kEnd = "</rows><later>conditional formats, merges</later></sheet>";

// A zip as other programs make it: the part in the middle, a stored entry,
// a deflated one after it, a comment.
void MakeForeignZip(const TestFolder& folder, const std::filesystem::path& file) {
  test::Python(folder,
               "import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
               "    z.writestr('[Content_Types].xml', '<Types/>' * 50, zipfile.ZIP_DEFLATED)\n"
               "    z.writestr('" +
                   std::string(kPart) + "', '" + kHead + kEnd +
                   "', zipfile.ZIP_DEFLATED)\n"
                   "    z.writestr('xl/media/image1.png', bytes(range(256)) * 8, "
                   "zipfile.ZIP_STORED)\n"
                   "    z.writestr('xl/styles.xml', '<styleSheet/>' * 40, zipfile.ZIP_DEFLATED)\n"
                   "    z.comment = b'made elsewhere'\n",
               file);
}

// Every entry as Python's zipfile reads it (CRC checked), name=length:sha1.
std::string ZipSummary(const TestFolder& folder, const std::filesystem::path& file) {
  return test::Python(folder,
                      "import sys, zipfile, hashlib\n"
                      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                      "    assert z.testzip() is None\n"
                      "    for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                      "        data = z.read(i)\n"
                      "        print(i.filename, len(data), hashlib.sha1(data).hexdigest())\n"
                      "    print('comment', z.comment.decode())\n",
                      file);
}

std::string PartAsPythonReadsIt(const TestFolder& folder, const std::filesystem::path& file) {
  return test::Python(folder,
                      "import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                      "    sys.stdout.write(z.read('" +
                          std::string(kPart) + "').decode())\n",
                      file);
}

// The foreign zip rewritten with the part last and a flush point before kEnd.
std::filesystem::path Prepared(const TestFolder& folder) {
  const auto foreign = folder / "foreign.zip";
  MakeForeignZip(folder, foreign);
  const auto file = folder / "book.xlsx";
  RewriteWithFlushPoint(test::NativeFiles(), foreign, file, kPart, kHead.size(), {}, "row=1");
  return file;
}

std::optional<ZipTail> TailOf(PatchFile& file, std::optional<ZipDirectory>& directory) {
  directory = ReadZipDirectory(file);
  if (!directory) {
    return std::nullopt;
  }
  return FindZipTail(file, *directory, kPart, 1 << 20);
}

// Appends "<r>n</r>" in place and records the row number.
void AppendRow(FileSystem& files, const std::filesystem::path& file, int n) {
  const auto open = files.OpenExisting(file);
  std::optional<ZipDirectory> directory;
  const auto tail = TailOf(*open, directory);
  ASSERT_TRUE(tail);
  AppendAtFlushPoint(files, file, *open, *directory, *tail, "<r>" + std::to_string(n) + "</r>",
                     tail->tail, "row=" + std::to_string(n));
}

TEST(ZipTail, RewriteMovesThePartLastAndKeepsEverythingElse) {
  TestFolder folder;
  const auto file = Prepared(folder);
  EXPECT_EQ(ZipSummary(folder, file), ZipSummary(folder, folder / "foreign.zip"));
  const auto open = MakeNativeFileSystem()->OpenExisting(file);
  std::optional<ZipDirectory> directory;
  const auto tail = TailOf(*open, directory);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->tail, kEnd);
  EXPECT_EQ(tail->note, "row=1");
  EXPECT_EQ(tail->headSize, kHead.size());
}

TEST(ZipTail, ThousandsOfAppendsReadBackAndCostTheSameEachTime) {
  TestFolder folder;
  const auto file = Prepared(folder);
  const std::string others = ZipSummary(folder, file);
  std::string rows;
  std::vector<std::uint64_t> steps;
  for (int n = 1; n <= 300; ++n) {
    FaultFileSystem counting;
    AppendRow(counting, file, n);
    steps.push_back(counting.Steps());
    rows += "<r>" + std::to_string(n) + "</r>";
  }
  EXPECT_EQ(PartAsPythonReadsIt(folder, file), kHead + rows + kEnd);
  // Bytes written per append (journal and file): the same at the first and
  // at the last one, a few hundred with this small directory.
  EXPECT_LT(steps.back(), 4096u);
  EXPECT_LT(steps.back(), steps.front() + 64);
  // The other entries and the comment are unchanged.
  const auto withoutPart = [](const std::string& summary) {
    const auto at = summary.find(kPart);
    return summary.substr(0, at) + summary.substr(summary.find('\n', at) + 1);
  };
  EXPECT_EQ(withoutPart(ZipSummary(folder, file)), withoutPart(others));
}

// A slot before the flush point (kept stored) changes in place with each
// append, keeping its CRC-32 by the choice of its blanks, so that a file
// with the slot of either version is whole.
TEST(ZipTail, SlotChangesInPlaceAndKeepsItsCrc) {
  TestFolder folder;
  const auto foreign = folder / "foreign.zip";
  MakeForeignZip(folder, foreign);
  const auto file = folder / "book.xlsx";
  // Of a fixed width, with some 45 blanks.
  const auto slotFor = [](int n) {
    std::string slot = "<sheet n='" + std::to_string(n) + "'";
    return slot + std::string(57 - slot.size(), ' ') + ">";
  };
  const auto unblanked = [](std::string text) {
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
  };
  // The slot replaces "<sheet>" (cut) with a text of fixed width.
  RewriteWithFlushPoint(test::NativeFiles(), foreign, file, kPart, kHead.size(), {{0, 7}}, "row=1",
                        -1, ZipSlot{0, slotFor(0)});
  const auto files = MakeNativeFileSystem();
  std::optional<std::uint32_t> slotCrc;
  for (int n = 1; n <= 12; ++n) {
    const auto open = files->OpenExisting(file);
    std::optional<ZipDirectory> directory;
    const auto tail = TailOf(*open, directory);
    ASSERT_TRUE(tail) << "append " << n;
    EXPECT_EQ(unblanked(tail->slot), slotFor(n - 1));
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(tail->slot.data()), tail->slot.size()));
    EXPECT_EQ(crc, slotCrc.value_or(crc)) << "append " << n;
    slotCrc = crc;
    AppendAtFlushPoint(*files, file, *open, *directory, *tail, "<r>" + std::to_string(n) + "</r>",
                       tail->tail, "row", slotFor(n));
  }
  std::string rows;
  for (int n = 1; n <= 12; ++n) {
    rows += "<r>" + std::to_string(n) + "</r>";
  }
  EXPECT_EQ(unblanked(PartAsPythonReadsIt(folder, file)),
            slotFor(12) + kHead.substr(7) + rows + kEnd);

  // A slot with too few blanks to keep its CRC is refused before anything
  // is written.
  const std::string before = ReadWholeFile(file);
  const auto open = files->OpenExisting(file);
  std::optional<ZipDirectory> directory;
  const auto tail = TailOf(*open, directory);
  ASSERT_TRUE(tail);
  std::string crowded = "<sheet n='13' m='";
  crowded += std::string(tail->slot.size() - crowded.size() - 2, 'x') + "'>";
  ASSERT_EQ(crowded.size(), tail->slot.size());
  EXPECT_THROW(AppendAtFlushPoint(*files, file, *open, *directory, *tail, "<r>13</r>", tail->tail,
                                  "row", crowded),
               ZipError);
  EXPECT_EQ(ReadWholeFile(file), before);
}

TEST(ZipTail, FilesChangedElsewhereHaveNoUsableFlushPoint) {
  const struct {
    const char* name;
    std::string python;  // changes sys.argv[1]
  } cases[] = {
      {"rewritten by zipfile, extra fields kept",
       "import sys, zipfile\n"
       "src = zipfile.ZipFile(sys.argv[1]); items = [(i, src.read(i)) for i in src.infolist()]\n"
       "src.close()\n"
       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
       "    for i, data in items: z.writestr(i, data, zipfile.ZIP_DEFLATED)\n"},
      {"an entry added after the part",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'a') as z: z.writestr('docProps/app.xml', 'x')\n"},
      {"never prepared",
       "import os, shutil, sys\n"
       "shutil.copy(os.path.join(os.path.dirname(sys.argv[1]), 'foreign.zip'), "
       "sys.argv[1])\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    const auto file = Prepared(folder);
    test::Python(folder, c.python, file);
    const auto open = MakeNativeFileSystem()->OpenExisting(file);
    std::optional<ZipDirectory> directory;
    EXPECT_FALSE(TailOf(*open, directory));
  }
}

TEST(ZipTail, DamagedBytesAfterTheFlushPointAreDetected) {
  TestFolder folder;
  const auto file = Prepared(folder);
  AppendRow(test::NativeFiles(), file, 1);
  const std::string good = ReadWholeFile(file);
  std::uint64_t detected = 0, tried = 0;
  const auto open = MakeNativeFileSystem()->OpenExisting(file);
  std::optional<ZipDirectory> directory;
  const auto tail = TailOf(*open, directory);
  ASSERT_TRUE(tail);
  // Every byte of the data after the flush point, one bit changed: found,
  // or (a padding bit of the last byte) harmless.
  for (std::uint64_t at = tail->dataOffset + tail->flushOffset - 4; at < directory->centralOffset;
       ++at) {
    std::string bad = good;
    bad[at] ^= 0x10;
    WriteWholeFile(file, bad);
    const auto reopened = MakeNativeFileSystem()->OpenExisting(file);
    std::optional<ZipDirectory> d;
    ++tried;
    if (!TailOf(*reopened, d)) {
      ++detected;
    } else {
      EXPECT_EQ(PartAsPythonReadsIt(folder, file), kHead + "<r>1</r>" + kEnd) << "byte " << at;
    }
  }
  EXPECT_GE(detected + 2, tried);
}

// A crash at every step of an append: after the rollback the file is the
// one before the append, byte for byte, or (once the journal is gone) the
// one after it.
TEST(ZipTail, CrashAtEveryStepRollsBackToAWholeFile) {
  TestFolder folder;
  const auto file = Prepared(folder);
  AppendRow(test::NativeFiles(), file, 1);
  const std::string before = ReadWholeFile(file);
  std::uint64_t steps = 0;
  std::string after;
  {
    FaultFileSystem counting;
    AppendRow(counting, file, 2);
    steps = counting.Steps();
    after = ReadWholeFile(file);
  }
  ASSERT_GT(steps, 100u);
  int kept = 0;
  for (std::uint64_t limit = 0; limit < steps; ++limit) {
    SCOPED_TRACE("crash at step " + std::to_string(limit));
    WriteWholeFile(file, before);
    FaultFileSystem dying;
    dying.SetStepLimit(limit);
    EXPECT_THROW(AppendRow(dying, file, 2), test::SimulatedCrash);
    const auto files = MakeNativeFileSystem();
    RecoverFromJournal(*files, file);
    const std::string now = ReadWholeFile(file);
    ASSERT_TRUE(now == before || now == after);
    kept += now == after;
  }
  EXPECT_GE(kept, 1);
  EXPECT_EQ(PartAsPythonReadsIt(folder, file), kHead + "<r>1</r><r>2</r>" + kEnd);
}

}  // namespace
}  // namespace quorin::workbook
