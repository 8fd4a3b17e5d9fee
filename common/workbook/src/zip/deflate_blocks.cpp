/*
 * Inflates a raw deflate stream while noting where its blocks end, and copies runs of compressed
 * blocks without compressing them again. InflateWithBlockEnds records the bit position, output
 * size and CRC at block ends. For a run between two bit positions, CopyBlockRun writes the whole
 * bytes, shifted to start on a byte boundary, and LeftoverOf returns the last bits that do not
 * fill a byte. Bit positions count from the start of the compressed data, lowest bit of each byte
 * first.
 */
#include "zip/deflate_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace quorin::workbook {

namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;

ZipError Damaged() {
  return ZipError(ZipFailure::Read, "stisnjeni podatki dela so poškodovani");
}

// Ends inflating on every way out.
struct Inflater {
  z_stream stream{};
  Inflater() {
    // Negative window bits select raw deflate with a 32 KiB window, as zip entries carry no zlib
    // header or checksum.
    if (inflateInit2(&stream, -15) != Z_OK) {
      throw ZipError(ZipFailure::Read, "razširjanje ni mogoče");
    }
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Treats a short read as an error, so callers can index the bytes they asked for without checking.
std::string ReadExactly(ReadableFile& file, std::uint64_t at, std::size_t size) {
  std::string bytes = file.Read(at, size);
  if (bytes.size() != size) {
    throw ZipError(ZipFailure::Read, "stisnjeni podatki dela so odrezani");
  }
  return bytes;
}

}  // namespace

std::uint32_t InflatedBlocks::CrcBetween(std::size_t from, std::size_t to) const {
  std::uint32_t between = 0;
  // Each end's CRC covers only the bytes since the end before it, so the sum starts at from + 1:
  // from 2 to 4 combines ends 3 and 4. Equal indexes give 0, the CRC of no bytes. `from` and `to`
  // must be valid indexes into `ends`.
  for (std::size_t i = from + 1; i <= to; ++i) {
    between = static_cast<std::uint32_t>(
        crc32_combine(between, ends[i].crc, static_cast<z_off_t>(ends[i].out - ends[i - 1].out)));
  }
  return between;
}

InflatedBlocks InflateWithBlockEnds(ReadableFile& file, std::uint64_t offset,
                                    std::uint64_t compressedSize, std::uint64_t maxSize,
                                    const std::function<void(const char*, std::size_t)>& sink) {
  InflatedBlocks blocks;
  Inflater inflater;
  z_stream& stream = inflater.stream;
  std::string out(std::size_t{256} << 10, '\0');
  std::uint32_t blockCrc = 0;  // of the bytes since the last block's end
  std::uint64_t blockStart = 0;
  bool ended = false;
  for (std::uint64_t at = 0; at < compressedSize && !ended;) {
    const std::string chunk = ReadExactly(
        file, offset + at,
        static_cast<std::size_t>(std::min<std::uint64_t>(compressedSize - at, kReadChunk)));
    at += chunk.size();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    stream.avail_in = static_cast<uInt>(chunk.size());
    // Until the chunk is used up and no output is left pending (nor the
    // stream's end, after its last block).
    for (bool more = true; !ended && (stream.avail_in > 0 || more);) {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      // Z_BLOCK: back at every block's end, where data_type tells so and
      // how many bits of the last byte taken are still unused.
      const int result = inflate(&stream, Z_BLOCK);
      if (result == Z_BUF_ERROR) {
        break;  // no progress without more input
      }
      if (result != Z_OK && result != Z_STREAM_END) {
        throw Damaged();
      }
      const std::size_t produced = out.size() - stream.avail_out;
      // Checked before the sink is called, so the sink never receives output beyond maxSize.
      if (stream.total_out > maxSize) {
        throw ZipError(ZipFailure::Read,
                       "stisnjeni podatki dela se razširijo čez njegovo velikost");
      }
      const bool atBlockEnd = (stream.data_type & 128) != 0;
      const bool lastBlock = (stream.data_type & 64) != 0;
      // A full output buffer may leave more output inside zlib even with no input left, so the
      // loop must call inflate once more.
      more = stream.avail_out == 0 || (atBlockEnd && lastBlock);
      if (produced > 0) {
        blockCrc = static_cast<std::uint32_t>(crc32(
            blockCrc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(produced)));
        sink(out.data(), produced);
      }
      ended = result == Z_STREAM_END;
      // Takes the unused bits off the bytes consumed: 10 bytes taken with 3 bits unused puts the
      // block end at bit 77.
      const std::uint64_t bit =
          stream.total_in * std::uint64_t{8} - static_cast<std::uint64_t>(stream.data_type & 63);
      // The final block's end is not recorded, and a boundary reported again at the same bit is
      // not added twice.
      if (!ended && atBlockEnd && !lastBlock &&
          (blocks.ends.empty() || blocks.ends.back().bit != bit)) {
        blocks.ends.push_back({bit, stream.total_out, blockCrc});
        // Each byte's CRC is taken once: the whole one is combined.
        blocks.crc = static_cast<std::uint32_t>(crc32_combine(
            blocks.crc, blockCrc, static_cast<z_off_t>(stream.total_out - blockStart)));
        blockStart = stream.total_out;
        blockCrc = 0;
      }
    }
    if (ended && (stream.avail_in > 0 || at < compressedSize)) {
      throw Damaged();  // more data after the end of the stream
    }
  }
  // Input that runs out before the stream's end is damaged; this also catches a compressedSize of
  // 0, where the loop never runs.
  if (!ended) {
    throw Damaged();
  }
  blocks.size = stream.total_out;
  // Adds the bytes after the last recorded end, which no entry in `ends` covers.
  blocks.crc = static_cast<std::uint32_t>(
      crc32_combine(blocks.crc, blockCrc, static_cast<z_off_t>(blocks.size - blockStart)));
  return blocks;
}

// Bit 0 of the header is the final-block flag and the next two hold the type, 0 meaning stored. A
// stored block pads its header to a byte boundary, so it cannot be shifted by a part of a byte
// like other blocks. For bit 14 the header takes the top two bits of byte 1 and the lowest bit of
// byte 2.
bool StartsStoredBlock(ReadableFile& file, std::uint64_t offset, std::uint64_t bit) {
  // The header's three bits may reach into the next byte.
  const std::string bytes = ReadExactly(file, offset + bit / 8, 2);
  const unsigned header = (static_cast<unsigned char>(bytes[0]) |
                           static_cast<unsigned>(static_cast<unsigned char>(bytes[1])) << 8) >>
                          (bit % 8);
  return ((header >> 1) & 3) == 0;
}

LeftoverBits LeftoverOf(ReadableFile& file, std::uint64_t offset, const BlockRun& run) {
  LeftoverBits left;
  left.count = static_cast<int>((run.to - run.from) % 8);
  if (left.count == 0) {
    return left;
  }
  // For a run from bit 13 to 50, 37 bits make 4 whole bytes and leave 5. They start at bit 45:
  // three from byte 5 and two from byte 6, joined with the earliest bit lowest.
  const std::uint64_t first = run.to - static_cast<std::uint64_t>(left.count);
  const std::string bytes = ReadExactly(file, offset + first / 8, 2);
  const unsigned both = static_cast<unsigned char>(bytes[0]) |
                        static_cast<unsigned>(static_cast<unsigned char>(bytes[1])) << 8;
  left.value = static_cast<int>((both >> (first % 8)) & ((1u << left.count) - 1));
  return left;
}

void CopyBlockRun(ReadableFile& file, std::uint64_t offset, const BlockRun& run,
                  const std::function<void(std::string_view)>& sink) {
  // Rounds down; the remaining bits are those LeftoverOf returns. A run shorter than 8 bits never
  // calls the sink. `run.from` must not exceed `run.to`, as the subtraction is unsigned.
  const std::uint64_t whole = (run.to - run.from) / 8;  // bytes written
  const unsigned shift = static_cast<unsigned>(run.from % 8);
  std::string moved;
  for (std::uint64_t done = 0; done < whole;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(whole - done, kReadChunk));
    // Output byte i takes bits from source bytes i and i + 1 (shifted).
    const std::string bytes =
        ReadExactly(file, offset + run.from / 8 + done, count + (shift != 0 ? 1 : 0));
    if (shift == 0) {
      sink(bytes);
    } else {
      moved.resize(count);
      const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
      for (std::size_t i = 0; i < count; ++i) {
        // For a run starting at bit 13 the shift is 5, so the first output byte joins the top 3
        // bits of source byte 1 with the low 5 of byte 2.
        moved[i] = static_cast<char>((in[i] >> shift) | (in[i + 1] << (8 - shift)));
      }
      sink(moved);
    }
    // Advances by bytes written, not read: the extra source byte of a shifted chunk is read again
    // as the first of the next.
    done += count;
  }
}

}  // namespace quorin::workbook
