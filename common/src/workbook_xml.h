// Internal helpers of the zip-based workbook formats (.xlsx, .ods): writing
// escaped XML, reading zip entries with size guards, streaming XML through
// expat, and copying an entry's text with a few byte ranges replaced.
//
// Nothing here keeps state between calls; each object belongs to the one
// call that made it.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/clock.h"
#include "quorin/workbook_format.h"

namespace quorin::workbook {

// The largest row index of an .xlsx or .ods sheet.
inline constexpr std::int64_t kMaxSheetRows = 1048576;

// Appends `text` escaped for XML content and attribute values. Bytes that are
// not valid UTF-8 become U+FFFD and characters XML 1.0 forbids are dropped, so
// a stray byte from a scale never makes the whole file unreadable.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

// Shortest text that reads back as the same double, with a point.
std::string FormatNumber(double value);
// Same with a decimal comma (the delimited text form).
std::string FormatNumberComma(double value);

// Column letters of a 1-based column index (1 -> "A", 27 -> "AA").
std::string ColumnName(int column);

// The date and time of a serial date number, to the nearest second.
LocalDateTime FromSerialDate(double serial);

// An open zip archive; discarded (nothing written) unless Close() succeeds.
class ZipArchive {
 public:
  // Opens an existing archive; a file that is not a zip, or whose directory is
  // inconsistent, throws WorkbookReadError.
  static ZipArchive Open(const std::filesystem::path& file, bool readOnly);
  // Creates a new archive (truncating `file`).
  static ZipArchive Create(const std::filesystem::path& file);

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
  std::string ReadAll(zip_uint64_t index, std::uint64_t maxBytes) const;

  // Adds or replaces `name` with the content of `file` (deflated) or of
  // `content` (kept alive by the archive until Close).
  void PutFile(std::string_view name, const std::filesystem::path& file);
  void PutText(std::string_view name, std::string content, bool stored = false);

  // Writes the archive; WorkbookWriteError on failure.
  void Close();

 private:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  zip_t* zip_;
  std::vector<std::string> keep_;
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
  XmlStream();
  virtual ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses one entry; `what` names it in error messages.
  void ParseEntry(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes,
                  std::string_view what);
  void ParseText(std::string_view text, std::string_view what);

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

 private:
  void Feed(const char* data, std::size_t size, bool last, std::string_view what);
  static void OnStart(void* self, const char* name, const char** attributes);
  static void OnEnd(void* self, const char* name);
  static void OnText(void* self, const char* text, int length);
  static void OnDoctype(void* self, const char*, const char*, const char*, int);
  static void OnNamespace(void* self, const char* prefix, const char* uri);

  void* parser_;
  std::uint64_t fed_ = 0;
  int depth_ = 0;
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

// Copies entry `index` to `out` with the splices applied (sorted by offset,
// not overlapping).
void CopyWithSplices(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes,
                     std::vector<Splice> splices, std::FILE* out);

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
