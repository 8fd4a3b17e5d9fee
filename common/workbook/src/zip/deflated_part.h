// A part's data deflated into a scratch file as a zip entry holds it, fed on
// the caller's thread or from a second one (BackgroundDeflate), and the
// scratch files a rewrite keeps beside the workbook.
//
// Each object belongs to the one call that made it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_error.h"

namespace quorin::workbook {

// The compression level for a rewritten part of `size` uncompressed bytes:
// zlib's usual level, which keeps a file made elsewhere the size it was, and
// the fast level only for parts so big that the usual one would hold the
// append up. Measured with bench/workbook_append_bench on sheets made by
// openpyxl: at 2.8 MB the two take the same time; at 8.7 MB the usual level
// takes 0.36 s instead of 0.23 s, at 29 MB 1.0 s instead of 0.53 s, while the
// fast one makes the file about 24 % larger.
inline constexpr std::uint64_t kFastDeflateFrom = std::uint64_t{4} << 20;
inline int DeflateLevelFor(std::uint64_t size) {
  return size > kFastDeflateFrom ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
}

// A scratch file beside `near` holding a part's data as raw deflate, with
// the sizes and CRC a zip entry needs. Removed when the object goes.
class DeflatedPart {
 public:
  // `level`: zlib's compression level (the usual one unless told).
  DeflatedPart(const std::filesystem::path& near, std::string_view suffix,
               int level = Z_DEFAULT_COMPRESSION);
  ~DeflatedPart();
  DeflatedPart(const DeflatedPart&) = delete;
  DeflatedPart& operator=(const DeflatedPart&) = delete;

  void Write(const char* data, std::size_t size);
  // Appends data deflated elsewhere: raw deflate blocks, not final, ending
  // on a byte boundary, that inflate to `size` bytes with CRC-32 `crc`.
  // Only before any Write.
  void WriteDeflated(std::string_view deflated, std::uint32_t crc, std::uint64_t size);
  // Makes the part continue a deflate stream that another piece began: its
  // output starts with `bits` bits of `value` (the end of that piece, which
  // did not fill a byte), and `dictionary` (at most 32 KiB) is the data just
  // before, which the part's may refer back to. Only before any Write.
  void Continue(int bits, int value, std::string_view dictionary);
  // Ends the data; ZipError (Write) when it cannot be written. A part that
  // is not `last` ends on a byte boundary without closing the deflate
  // stream, so that another part's data can follow it in the same entry.
  void Finish(bool last = true);

  const std::filesystem::path& Path() const { return path_; }
  std::uint64_t Size() const { return size_; }
  std::uint64_t CompressedSize() const { return compressedSize_; }
  std::uint32_t Crc() const { return crc_; }

 private:
  void Drain(int flush);

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  z_stream stream_{};
  bool streamOpen_ = false;
  std::vector<unsigned char> buffer_;
  std::uint64_t size_ = 0, compressedSize_ = 0;
  std::uint32_t crc_ = 0;
};

// Feeds a DeflatedPart from a second thread, so that deflating the new part
// overlaps reading the old one. Holds at most a few MiB in flight. Owned by
// the one call that made it; Write and Finish from that call's thread only.
class BackgroundDeflate {
 public:
  explicit BackgroundDeflate(DeflatedPart& part);
  ~BackgroundDeflate();
  BackgroundDeflate(const BackgroundDeflate&) = delete;
  BackgroundDeflate& operator=(const BackgroundDeflate&) = delete;

  void Write(const char* data, std::size_t size);
  // Waits for everything queued, then finishes the part; rethrows a failure.
  void Finish(bool last);

 private:
  struct State;
  void Push();
  DeflatedPart& part_;
  std::string pending_;
  std::unique_ptr<State> state_;
};

// Feeds a DeflatedPart of a big part from several threads: the data is cut
// into blocks, each deflated on a thread of its own with the 32 KiB before
// it as its dictionary (as pigz does) and ended on a byte boundary, and the
// blocks are written in order. Holds a few blocks in flight. Owned by the
// one call that made it; Write and Finish from that call's thread only.
class ParallelDeflate {
 public:
  ParallelDeflate(DeflatedPart& part, int level);
  ~ParallelDeflate();
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  void Write(const char* data, std::size_t size);
  // Waits for every block, writes them, then finishes the part; rethrows a
  // failure.
  void Finish(bool last);

 private:
  struct Block;
  void Submit();
  void WriteOldest();
  DeflatedPart& part_;
  const int level_;
  const std::size_t inFlight_;
  std::string pending_, dictionary_;
  std::deque<std::unique_ptr<Block>> blocks_;
};

// A temporary file beside `near`, removed when the object goes.
class ScratchFile {
 public:
  explicit ScratchFile(const std::filesystem::path& near, std::string_view suffix);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::FILE* Stream() const { return file_; }
  void Write(std::string_view bytes);
  // Flushes and closes the stream; ZipError (Write) on failure.
  void Finish();

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

}  // namespace quorin::workbook
