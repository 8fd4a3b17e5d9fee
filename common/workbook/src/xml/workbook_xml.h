// Internal helpers of the zip-based workbook formats (.xlsx, .ods): writing
// escaped XML, reading zip entries with size guards, streaming XML through
// expat, and copying an entry's text with a few byte ranges replaced.
//
// Nothing here keeps state between calls; each object belongs to the one
// call that made it.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/clock.h"
#include "quorin/workbook_format.h"

namespace quorin::workbook {

// The largest row index of an .xlsx or .ods sheet.
inline constexpr std::int64_t kMaxSheetRows = 1048576;

// The largest uncompressed size read of a part other than the sheet data
// (relationships, workbook, settings, styles): anything larger is a damaged
// or hostile file.
inline constexpr std::uint64_t kSmallPart = std::uint64_t{64} << 20;

// Appends `text` escaped for XML content and attribute values. Bytes that are
// not valid UTF-8 become U+FFFD and characters XML 1.0 forbids are dropped, so
// a stray byte from a scale never makes the whole file unreadable.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

// Cuts UTF-8 `text` to at most `maxUnits` UTF-16 units, never inside a
// character (a byte that is not UTF-8 counts as one unit, the U+FFFD it
// becomes). True when it was cut.
bool CutToUtf16Units(std::string& text, std::size_t maxUnits);

// Shortest text that reads back as the same double, with a point.
std::string FormatNumber(double value);
// Same with a decimal comma (the delimited text form).
std::string FormatNumberComma(double value);

// Column letters of a 1-based column index (1 -> "A", 27 -> "AA").
std::string ColumnName(int column);

// The date and time of a serial date number, to the nearest second.
LocalDateTime FromSerialDate(double serial);

class DeflatedPart;

using ByteSink = std::function<void(const char*, std::size_t)>;
using ByteSource = std::function<void(const ByteSink&)>;

// An open zip archive; discarded (nothing written) unless Close() succeeds.
class ZipArchive {
 public:
  // Opens an existing archive; a file that is not a zip, or whose directory is
  // inconsistent, throws WorkbookReadError.
  static ZipArchive Open(const std::filesystem::path& file, bool readOnly);
  // Creates a new archive (truncating `file`).
  static ZipArchive Create(const std::filesystem::path& file);
  // Copies `source` over `target` and opens the copy for editing: the start
  // of every append. An unreadable source throws WorkbookReadError, a failed
  // copy WorkbookWriteError.
  static ZipArchive CopyAndOpen(const std::filesystem::path& source,
                                const std::filesystem::path& target);

  ZipArchive(ZipArchive&& other) noexcept : zip_(other.zip_) { other.zip_ = nullptr; }
  ZipArchive& operator=(ZipArchive&&) = delete;
  ~ZipArchive();

  zip_t* Get() const { return zip_; }

  // Index of the entry `name` (exact, then without regard to case).
  std::optional<zip_uint64_t> Find(std::string_view name) const;

  // Streams the uncompressed bytes of entry `index` to `sink` in chunks.
  // Refuses (WorkbookReadError) an entry larger than `maxBytes`, one that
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

  // Writes the archive; WorkbookWriteError on failure.
  void Close();

 private:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  zip_t* zip_;
  std::vector<std::string> keep_;
};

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
  // Ends the data; WorkbookWriteError when it cannot be written. A part that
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

// A qualified XML name split by the namespace-aware parser.
struct XmlName {
  std::string_view uri;
  std::string_view local;
  std::string_view prefix;
  bool Is(std::string_view u, std::string_view l) const { return uri == u && local == l; }
  // "prefix:local", or "local" without a prefix.
  std::string Qualified() const;
};

// Streams XML through expat with namespaces on and every document type
// declaration refused (no entity can be declared, so none can expand).
// Handlers see the byte offset and length of the current tag in the input.
class XmlStream {
 public:
  // `wantsText`: whether Text() is called (character data costs a call per run).
  explicit XmlStream(bool wantsText = false);
  virtual ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses one entry; `what` names it in error messages. With `keep`, the
  // uncompressed bytes are also written there, for a second pass.
  void ParseEntry(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes,
                  std::string_view what, class ScratchFile* keep = nullptr);
  void ParseText(std::string_view text, std::string_view what);
  // Feeding by hand: chunks of at most 64 KiB, then FeedEnd.
  void FeedChunk(const char* data, std::size_t size, std::string_view what) {
    Feed(data, size, false, what);
  }
  void FeedEnd(std::string_view what) { Feed("", 0, true, what); }
  // Every event still to come starts at or after this offset.
  std::uint64_t Watermark() const { return watermark_; }
  // Refuses (WorkbookReadError) a document in any encoding but UTF-8: text
  // spliced into it is UTF-8, so it would come out garbled or not at all.
  void RefuseOtherEncodings() { utf8Only_ = true; }

 protected:
  virtual void Start(const XmlName& name, const char** attributes) = 0;
  virtual void End(const XmlName& name) = 0;
  virtual void Text(std::string_view) {}

  // Offset of the current tag in the input, and its length in bytes (0 for
  // the end of an element written as <a/>).
  std::uint64_t TagOffset() const;
  std::uint64_t TagLength() const;
  static XmlName Split(const char* raw);
  // Value of attribute uri/local (unprefixed attributes have an empty uri).
  static const char* Attribute(const char** attributes, std::string_view uri,
                               std::string_view local);
  // Prefixes declared on the root element, by namespace URI.
  std::optional<std::string> RootPrefix(std::string_view uri) const;
  void Stop(std::string message);
  // Elements nested deeper than `depth` (the root is 1) are not reported:
  // parsing a big sheet then costs no call per cell.
  void ReportDepthUpTo(int depth) { maxDepth_ = depth; }
  // How many elements deeper than that have started so far.
  std::uint64_t UnreportedStarts() const { return unreportedStarts_; }

 private:
  void Feed(const char* data, std::size_t size, bool last, std::string_view what);
  static void OnStart(void* self, const char* name, const char** attributes);
  static void OnEnd(void* self, const char* name);
  static void OnText(void* self, const char* text, int length);
  static void OnDoctype(void* self, const char*, const char*, const char*, int);
  static void OnNamespace(void* self, const char* prefix, const char* uri);
  static void OnXmlDecl(void* self, const char* version, const char* encoding, int standalone);

  void* parser_;
  std::uint64_t fed_ = 0;
  int depth_ = 0;
  int maxDepth_ = 1 << 30;
  std::uint64_t unreportedStarts_ = 0;
  bool utf8Only_ = false;
  std::string signature_;  // the first bytes, for the encoding check
  std::uint64_t watermark_ = 0;
  std::vector<std::pair<std::string, std::string>> rootPrefixes_;  // uri, prefix
  std::string stopMessage_;
};

// One replacement while copying a text: the bytes [offset, offset+length) of
// the input become edit(original bytes).
struct Splice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::function<std::string(std::string_view)> edit;
};

// Bytes of a zip entry, or of a file.
ByteSource EntrySource(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes);
ByteSource FileSource(const std::filesystem::path& file);

// Copies `source` to `out` with the splices applied (sorted by offset, not
// overlapping).
void CopyWithSplices(const ByteSource& source, std::vector<Splice> splices, const ByteSink& out);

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
  // Flushes and closes the stream; WorkbookWriteError on failure.
  void Finish();

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// Edits the value of attribute `localName` (any prefix) in the raw start tag
// `tag`, or adds it as prefix:localName when absent. Returns the new tag.
std::string SetTagAttribute(std::string_view tag, std::string_view localName,
                            std::string_view prefix, std::string_view value);

}  // namespace quorin::workbook
