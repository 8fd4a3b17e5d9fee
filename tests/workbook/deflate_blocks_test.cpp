// The blocks of a deflate stream found while inflating it, and runs of them
// moved into another stream: the stream made of a fresh start, a run and a
// continuation must inflate to the data it came from, for the block shapes
// zlib makes (dynamic, fixed, stored, after sync and full flushes), or the
// run must be one the checks refuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "quorin/file_system.h"
#include "support/test_support.h"
#include "zip/deflate_blocks.h"
#include "zip/deflated_part.h"
#include "zip/zip_records.h"

namespace quorin::workbook {
namespace {

using test::ReadWholeFile;
using test::TestFolder;
using test::WriteWholeFile;

// The farthest back a deflate match may reach, and so the most earlier data a continued stream can
// refer to.
constexpr std::size_t kWindow = 32 << 10;

// Rows of a sheet, with a stretch of random bytes (which zlib stores) in
// the middle when asked.
std::string SampleData(bool withRandom) {
  std::string data;
  // A fixed seed gives the same rows, and so the same blocks, on each run.
  std::mt19937 random(7);
  for (int r = 1; data.size() < (std::size_t{3} << 20) / 2; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(random() % 100000) + "</v></c><c t=\"s\"><v>" + std::to_string(r % 37) +
            "</v></c></row>";
    // Row 9000 comes at roughly 0.6 of the 1.5 MiB, so the 200,000 random bytes have ordinary rows
    // on both sides.
    if (withRandom && r == 9000) {
      for (int i = 0; i < 200000; ++i) {
        data += static_cast<char>(random() & 0xff);
      }
    }
  }
  return data;
}

// Raw deflate of `data` at `level` with `strategy`, with `flush` every
// `every` bytes (0: never).
std::string RawDeflate(const std::string& data, int level, int strategy, int flush,
                       std::size_t every) {
  // The negative window bits below ask for raw deflate, without zlib's header and checksum, as a
  // zip entry holds it.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  // The bound is for a stream without flushes; the extra 8 bytes for each 1000 of input leave room
  // for the markers that flushes add. The room must suffice, since each piece gets a single
  // deflate call.
  std::string out(deflateBound(&stream, data.size()) + (data.size() / 1000 + 64) * 8, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // With 0 the whole data is one piece, finished at once. With 100000, the 1.5 MiB take 16 calls:
  // 15 that flush and a shorter last one that finishes the stream.
  const std::size_t step = every != 0 ? every : data.size();
  for (std::size_t at = 0; at < data.size(); at += step) {
    const std::size_t count = std::min(step, data.size() - at);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    stream.avail_in = static_cast<uInt>(count);
    const bool last = at + count == data.size();
    EXPECT_NE(deflate(&stream, last ? Z_FINISH : flush), Z_STREAM_ERROR);
    EXPECT_EQ(stream.avail_in, 0u);
  }
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// One way to call RawDeflate, with the data to give it; `every` counts bytes of input, not of
// output.
struct Shape {
  const char* name;
  int level, strategy, flush;
  std::size_t every;
  bool withRandom;
};

const Shape kShapes[] = {
    {"usual", Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0, false},
    {"fast", 1, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0, false},
    {"best", 9, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0, false},
    {"fixed", 6, Z_FIXED, Z_NO_FLUSH, 0, false},
    {"huffman", 6, Z_HUFFMAN_ONLY, Z_NO_FLUSH, 0, false},
    {"stored stretch", 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0, true},
    {"sync flushes", 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 100000, false},
    {"full flushes", 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 77777, false},
    {"partial flushes", 6, Z_DEFAULT_STRATEGY, Z_PARTIAL_FLUSH, 50000, false},
};

// A fresh stream of data[0, from), the run, and data[to, end) continuing it.
std::string Spliced(const TestFolder& folder, ReadableFile& file, const std::string& data,
                    const InflatedBlocks& blocks, std::size_t first, std::size_t last) {
  // The run holds the blocks after end `first` up to end `last`, so the block that finishes at
  // `first` belongs to the head.
  const BlockEnd& from = blocks.ends[first];
  const BlockEnd& to = blocks.ends[last];
  const BlockRun run{from.bit, to.bit, blocks.CrcBetween(first, last), to.out - from.out};
  EXPECT_EQ(run.crc, zip_records::Crc(0, std::string_view(data).substr(from.out, run.size)));
  // The head inflates to exactly the bytes that stood before the run. Matches in the run that
  // reach back past its start therefore find the same data at the same distance.
  DeflatedPart head(folder / "spliced", ".head");
  head.Write(data.data(), from.out);
  // Not the end of the stream: a final block here would make a reader stop before the run.
  head.Finish(false);
  std::string stream = ReadWholeFile(head.Path());
  CopyBlockRun(file, 0, run, [&](std::string_view bytes) { stream += bytes; });
  // The copy hands over whole bytes, so bits at the run's end that do not fill one go to the
  // continuation, which starts with them. A run of 37 bits, for example, is 4 bytes and 5 bits
  // left over.
  const LeftoverBits leftover = LeftoverOf(file, 0, run);
  DeflatedPart rest(folder / "spliced", ".rest");
  // Less than a full window when the run ends early in the data: at 10,000 bytes out, the window
  // is those 10,000 bytes.
  const std::size_t window = std::min<std::size_t>(kWindow, to.out);
  rest.Continue(leftover.count, leftover.value,
                std::string_view(data).substr(to.out - window, window));
  rest.Write(data.data() + to.out, data.size() - to.out);
  rest.Finish(true);
  return stream + ReadWholeFile(rest.Path());
}

TEST(DeflateBlocksTest, RunsOfBlocksInflateAgainInAnotherStreamOrAreRefused) {
  const auto files = MakeNativeFileSystem();
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TestFolder folder;
    const std::string data = SampleData(shape.withRandom);
    const std::string deflated =
        RawDeflate(data, shape.level, shape.strategy, shape.flush, shape.every);
    WriteWholeFile(folder / "stream", deflated);
    const auto file = files->OpenExisting(folder / "stream");

    std::string inflated;
    const InflatedBlocks blocks = InflateWithBlockEnds(
        *file, 0, deflated.size(), data.size(),
        [&](const char* bytes, std::size_t size) { inflated.append(bytes, size); });
    ASSERT_EQ(inflated, data);
    EXPECT_EQ(blocks.size, data.size());
    EXPECT_EQ(blocks.crc, zip_records::Crc(0, data));
    ASSERT_GE(blocks.ends.size(), 4u);
    // Bits must grow with each end, but output may stand still, since the empty block of a flush
    // takes bits and yields no bytes. Each end's CRC covers only the bytes since the end before
    // it, not all from the start.
    for (std::size_t i = 1; i < blocks.ends.size(); ++i) {
      EXPECT_GT(blocks.ends[i].bit, blocks.ends[i - 1].bit);
      EXPECT_GE(blocks.ends[i].out, blocks.ends[i - 1].out);
      EXPECT_EQ(blocks.ends[i].crc,
                zip_records::Crc(
                    0, std::string_view(data).substr(blocks.ends[i - 1].out,
                                                     blocks.ends[i].out - blocks.ends[i - 1].out)));
    }

    // Runs from every few block ends to every few later ones.
    const std::size_t count = blocks.ends.size();
    // Keeps the pairs few however many blocks there are. With 30 ends the step is 5: `first` takes
    // 0, 5 to 25, `last` starts one past it, and 21 runs are tried.
    const std::size_t step = std::max<std::size_t>(1, count / 6);
    int refused = 0, kept = 0;
    for (std::size_t first = 0; first < count; first += step) {
      for (std::size_t last = first + 1; last < count; last += step) {
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(last));
        bool stored = false;
        for (std::size_t i = first; i < last; ++i) {
          // The block that starts at end i is the one that finishes at end i + 1, hence `last`
          // itself is not asked.
          stored = stored || StartsStoredBlock(*file, 0, blocks.ends[i].bit);
        }
        // The run is put at a byte boundary, so a start at bit 1003 shifts all its bits by 3,
        // while one at bit 1000 leaves them in place. Huffman blocks bear a shift; a stored block
        // does not, as its length and bytes must begin on a byte boundary.
        const bool moved = blocks.ends[first].bit % 8 != 0;
        const auto back = zip_records::InflateWhole(
            Spliced(folder, *file, data, blocks, first, last), data.size() + 1);
        if (stored && moved) {
          ++refused;  // such a run may break: the rewrite never keeps one
          continue;
        }
        ++kept;
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == data);
      }
    }
    // Without this, checks that refused every run would pass.
    EXPECT_GT(kept, 0);
    // Partial flushes are left out because zlib ends them with an empty fixed block, not a stored
    // one.
    if (shape.withRandom || shape.flush == Z_SYNC_FLUSH || shape.flush == Z_FULL_FLUSH) {
      EXPECT_GT(refused, 0) << "no stored block found where zlib puts them";
    }
  }
}

TEST(DeflateBlocksTest, StreamsThatEndEarlyOrLateAreRefused) {
  const auto files = MakeNativeFileSystem();
  const std::string data = SampleData(false);
  const std::string deflated = RawDeflate(data, 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short", deflated.substr(0, deflated.size() - 3)},
      {"cut in the middle", deflated.substr(0, deflated.size() / 2)},
      {"bytes after the end", deflated + "PK"},
      {"not deflate", std::string(5000, '\xff')},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    WriteWholeFile(folder / "stream", c.bytes);
    const auto file = files->OpenExisting(folder / "stream");
    EXPECT_THROW(InflateWithBlockEnds(*file, 0, c.bytes.size(), data.size(),
                                      [](const char*, std::size_t) {}),
                 ZipError)
        << c.name;
  }
  {
    // More data than the entry says it holds.
    TestFolder folder;
    WriteWholeFile(folder / "stream", deflated);
    const auto file = files->OpenExisting(folder / "stream");
    EXPECT_THROW(InflateWithBlockEnds(*file, 0, deflated.size(), data.size() - 1,
                                      [](const char*, std::size_t) {}),
                 ZipError);
  }
  // A run that reaches past the end of the file.
  TestFolder folder;
  WriteWholeFile(folder / "stream", deflated);
  const auto file = files->OpenExisting(folder / "stream");
  // The run ends 64 bits, or 8 bytes, beyond the last byte of the file.
  EXPECT_THROW(
      CopyBlockRun(*file, 0, BlockRun{3, deflated.size() * 8 + 64, 0, 0}, [](std::string_view) {}),
      ZipError);
}

}  // namespace
}  // namespace quorin::workbook
