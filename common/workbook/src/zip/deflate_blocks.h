// The blocks of a raw deflate stream: where each ends (found while the
// stream is inflated once), and a run of whole blocks copied out of it to
// start on a byte boundary, so that a rewrite can keep most of a big entry's
// deflated data as it is and compress again only the few blocks it changes.
//
// A run of blocks inflates to the same bytes in another stream when the
// 32 KiB before it there are the same as in its own stream (a back-reference
// reaches no further); its bits are moved to start on a byte boundary, which
// a stored block among them does not survive (its padding depends on where
// it starts), so such runs are refused.
//
// Plain functions; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "quorin/file_system.h"
#include "zip/zip_error.h"

namespace quorin::workbook {

// The end of a block: its bit in the compressed data, the uncompressed bytes
// before it, and the CRC-32 of the bytes since the end of the block before.
struct BlockEnd {
  std::uint64_t bit = 0;
  std::uint64_t out = 0;
  std::uint32_t crc = 0;
};

// The whole stream as inflated: every block's end but the last, in order,
// and the CRC-32 and size of all its data.
struct InflatedBlocks {
  std::vector<BlockEnd> ends;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;

  // The CRC-32 of the bytes between ends[from] and ends[to].
  std::uint32_t CrcBetween(std::size_t from, std::size_t to) const;
};

// Inflates the `compressedSize` bytes of raw deflate at `offset` of `file`,
// giving the data to `sink` in chunks. Throws ZipError (Read) when the data
// do not inflate, end before or after the stream does, or inflate to more
// than `maxSize` bytes.
InflatedBlocks InflateWithBlockEnds(ReadableFile& file, std::uint64_t offset,
                                    std::uint64_t compressedSize, std::uint64_t maxSize,
                                    const std::function<void(const char*, std::size_t)>& sink);

// Whether the block that starts at `bit` of the data at `offset` is stored.
bool StartsStoredBlock(ReadableFile& file, std::uint64_t offset, std::uint64_t bit);

// Blocks of a deflate stream: bits [from, to) of its data, holding `size`
// uncompressed bytes with CRC-32 `crc`.
struct BlockRun {
  std::uint64_t from = 0, to = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// The last bits of a run that do not fill a byte: `count` (0 to 7) bits,
// the first in the lowest bit of `value`.
struct LeftoverBits {
  int count = 0;
  int value = 0;
};

LeftoverBits LeftoverOf(ReadableFile& file, std::uint64_t offset, const BlockRun& run);

// Gives `sink` the run's bits moved to start on a byte boundary, as whole
// bytes (the leftover bits are the next writer's: deflatePrime). ZipError
// (Read) when the file is shorter.
void CopyBlockRun(ReadableFile& file, std::uint64_t offset, const BlockRun& run,
                  const std::function<void(std::string_view)>& sink);

}  // namespace quorin::workbook
