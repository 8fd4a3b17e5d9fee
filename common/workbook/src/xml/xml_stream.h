// XML streamed through expat for the zip-based formats (.xlsx, .ods), with
// namespaces and the byte offset of every tag, every document type
// declaration refused.
//
// A stream belongs to the one call that made it.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/deflated_part.h"
#include "zip/zip_archive.h"

namespace quorin::workbook {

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
  // How many elements deeper than that have started so far, and how many
  // of them were nested more than one level below it (what the unreported
  // elements hold).
  std::uint64_t UnreportedStarts() const { return unreportedStarts_; }
  std::uint64_t NestedUnreportedStarts() const { return nestedUnreportedStarts_; }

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
  std::uint64_t nestedUnreportedStarts_ = 0;
  bool utf8Only_ = false;
  std::string signature_;  // the first bytes, for the encoding check
  std::uint64_t watermark_ = 0;
  std::vector<std::pair<std::string, std::string>> rootPrefixes_;  // uri, prefix
  std::string stopMessage_;
};

}  // namespace quorin::workbook
