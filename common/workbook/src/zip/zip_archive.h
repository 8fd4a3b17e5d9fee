// A zip archive read and written through libzip for the zip-based formats
// (.xlsx, .ods): entries found by name, streamed with size and zip-bomb
// guards, replaced by text or by data deflated already.
//
// An archive belongs to the one call that opened it; nothing is kept
// between calls.
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_error.h"

namespace quorin::workbook {

// The largest uncompressed size read of a part other than the sheet data
// (relationships, workbook, settings, styles): anything larger is a damaged
// or hostile file.
inline constexpr std::uint64_t kSmallPart = std::uint64_t{64} << 20;

class DeflatedPart;

// A part put into an archive that records its changes (OpenRecording):
// data deflated already, the pieces one after the other, or a text.
struct ZipPut {
  std::string name;
  std::vector<const DeflatedPart*> parts;
  std::string text;  // when `parts` is empty
};

using ByteSink = std::function<void(const char*, std::size_t)>;
using ByteSource = std::function<void(const ByteSink&)>;

// A part that inflates beyond 64 MiB and more than 500 times its compressed
// size is taken for a zip bomb. Real sheets compress 5 to 50 times; deflate
// cannot go past about 1030.
inline bool LooksLikeZipBomb(std::uint64_t size, std::uint64_t compressedSize) {
  return size > (std::uint64_t{64} << 20) &&
         size / std::max<std::uint64_t>(compressedSize, 1) > 500;
}

// The bytes that `source` gives, produced on a second thread a few MiB
// ahead of `sink`; `source`'s failure is rethrown here once it has stopped.
void StreamAheadOf(const ByteSource& source, const ByteSink& sink);

// An open zip archive; discarded (nothing written) unless Close() succeeds.
class ZipArchive {
 public:
  // Opens an existing archive; a file that is not a zip, or whose directory is
  // inconsistent, throws ZipError (Read).
  static ZipArchive Open(const std::filesystem::path& file, bool readOnly);
  // Creates a new archive (truncating `file`).
  static ZipArchive Create(const std::filesystem::path& file);
  // Copies `source` over `target` and opens the copy for editing: the start
  // of every append. An unreadable source throws ZipError (Read), a failed
  // copy ZipError (Write).
  static ZipArchive CopyAndOpen(const std::filesystem::path& source,
                                const std::filesystem::path& target);

  // Opens an existing archive to read, keeping what is put into it in
  // Puts() for a writer of its own (package_rewrite.h) instead of writing
  // it; Close() is not called.
  static ZipArchive OpenRecording(const std::filesystem::path& file);

  ZipArchive(ZipArchive&& other) noexcept
      : zip_(other.zip_), recording_(other.recording_), puts_(std::move(other.puts_)) {
    other.zip_ = nullptr;
  }
  ZipArchive& operator=(ZipArchive&&) = delete;
  ~ZipArchive();

  zip_t* Get() const { return zip_; }

  // Index of the entry `name` (exact, then without regard to case).
  std::optional<zip_uint64_t> Find(std::string_view name) const;

  // Streams the uncompressed bytes of entry `index` to `sink` in chunks.
  // Refuses (ZipError, Read) an entry larger than `maxBytes`, one that
  // inflates far beyond its compressed size (a zip bomb), or one whose data
  // does not match its directory entry.
  void Stream(zip_uint64_t index, std::uint64_t maxBytes,
              const std::function<void(const char*, std::size_t)>& sink) const;
  // Stream() with the inflating done on a second thread, a few MiB ahead of
  // `sink`. Nothing else may use the archive meanwhile.
  void StreamAhead(zip_uint64_t index, std::uint64_t maxBytes, const ByteSink& sink) const;

  // Adds or replaces `name` with the content of `file` (deflated) or of
  // `content` (kept alive by the archive until Close).
  void PutText(std::string_view name, std::string content, bool stored = false);
  // Adds or replaces `name` with data deflated already (no second deflate):
  // the parts one after the other. The parts must live until Close.
  void PutDeflated(std::string_view name, std::vector<const DeflatedPart*> parts);

  // Writes the archive; ZipError (Write) on failure.
  void Close();

  // What was put, in order, when the archive records (a later put of a
  // name replaces an earlier one).
  const std::vector<ZipPut>& Puts() const { return puts_; }

 private:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  void Record(ZipPut put);
  zip_t* zip_;
  bool recording_ = false;
  std::vector<ZipPut> puts_;
  std::vector<std::string> keep_;
};

// The bytes of a zip entry, streamed.
ByteSource EntrySource(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes);

}  // namespace quorin::workbook
