/*
 * Drives a namespace-aware expat parser over zip entries or text and turns its C callbacks into
 * the virtual Start, End and Text calls of a subclass. ParseEntry, ParseText and feeding by hand
 * all go through Feed, and each needs a closing call with `last` set, which makes expat check that
 * the document is complete. The static callbacks get the stream back through expat's user data and
 * share its depth, watermark and stop message. An exception from a subclass handler is kept by
 * Stop as text, and Feed throws it as WorkbookReadError once expat has returned.
 */
#include "xml/xml_stream.h"

// Debian's expat is built with DTD support; declaring it exposes the
// amplification guard settings.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quorin/text_util.h"
#include "quorin/workbook_format.h"

namespace quorin::workbook {

namespace {

constexpr std::size_t kChunk = 1 << 16;
// Longest single XML token (a tag with its attributes) that expat may buffer.
constexpr std::uint64_t kMaxToken = std::uint64_t{4} << 20;
constexpr char kNsSeparator = '\n';

// Expat hands over "local", "uri\nlocal" or "uri\nlocal\nprefix", depending on the name's
// namespace and prefix. The views point into `raw`, so a name taken from a callback must be copied
// to outlive it.
XmlName SplitName(const char* raw) {
  const std::string_view all(raw);
  XmlName name;
  const auto first = all.find(kNsSeparator);
  if (first == std::string_view::npos) {
    name.local = all;
    return name;
  }
  name.uri = all.substr(0, first);
  const auto second = all.find(kNsSeparator, first + 1);
  if (second == std::string_view::npos) {
    name.local = all.substr(first + 1);
  } else {
    name.local = all.substr(first + 1, second - first - 1);
    name.prefix = all.substr(second + 1);
  }
  return name;
}

bool EqualsUtf8Name(std::string_view name) {
  std::string lower;
  for (char c : name) {
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

// ---- XmlStream -------------------------------------------------------------

std::string XmlName::Qualified() const {
  if (prefix.empty()) {
    return std::string(local);
  }
  return std::string(prefix) + ":" + std::string(local);
}

XmlStream::XmlStream(bool wantsText) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (parser == nullptr) {
    throw WorkbookReadError("ni pomnilnika za XML");
  }
  parser_ = parser;
  // Makes expat append the prefix as a third part; without it SplitName would find no prefix and
  // Qualified() would lose it.
  XML_SetReturnNSTriplet(parser, 1);
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, &XmlStream::OnStart, &XmlStream::OnEnd);
  if (wantsText) {
    XML_SetCharacterDataHandler(parser, &XmlStream::OnText);
  }
  XML_SetStartDoctypeDeclHandler(parser, &XmlStream::OnDoctype);
  XML_SetStartNamespaceDeclHandler(parser, &XmlStream::OnNamespace);
  XML_SetXmlDeclHandler(parser, &XmlStream::OnXmlDecl);
  // Belt and braces: no document type is accepted at all, and expat's own
  // amplification guard stays on with a tight limit.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 10.0f);
  // The amplification limit is applied only after 1 MiB has been processed, so small documents are
  // not judged by their ratio.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1 << 20);
}

XmlStream::~XmlStream() {
  XML_ParserFree(static_cast<XML_Parser>(parser_));
}

void XmlStream::Feed(const char* data, std::size_t size, bool last, std::string_view what) {
  auto parser = static_cast<XML_Parser>(parser_);
  // The first two bytes may arrive in separate calls, so they are gathered across them. This runs
  // before XML_Parse, so no handler sees an element of a refused UTF-16 document.
  if (utf8Only_ && signature_.size() < 2) {
    signature_.append(data, std::min<std::size_t>(size, 2 - signature_.size()));
    // A UTF-16 byte-order mark, or "<" as a 16-bit unit.
    if (signature_ == "\xFE\xFF" || signature_ == "\xFF\xFE" ||
        signature_ == std::string("<\0", 2) || signature_ == std::string("\0<", 2)) {
      throw WorkbookReadError(std::string(what) +
                              ": del je v kodiranju UTF-16, vanj ne morem dodajati");
    }
  }
  // After Stop, expat itself would only report an aborted parse, so the stored message takes
  // precedence over its error text.
  if (XML_Parse(parser, data, static_cast<int>(size), last ? 1 : 0) != XML_STATUS_OK) {
    std::string message = stopMessage_;
    if (message.empty()) {
      message = XML_ErrorString(XML_GetErrorCode(parser));
      message += " v vrstici " + std::to_string(XML_GetCurrentLineNumber(parser));
    }
    throw WorkbookReadError(std::string(what) + ": " + message);
  }
  fed_ += size;
  // Before the first event the index is -1: then all that was fed is pending.
  const XML_Index at = std::max<XML_Index>(XML_GetCurrentByteIndex(parser), 0);
  // Counts the bytes from expat's last event to the end of the input. With that event at offset
  // 100, the throw comes once more than 4194404 bytes are fed, so an endless tag cannot grow the
  // buffer without bound.
  if (fed_ - static_cast<std::uint64_t>(at) > kMaxToken) {
    throw WorkbookReadError(std::string(what) + ": predolg XML element");
  }
}

void XmlStream::ParseEntry(const ZipArchive& zip, zip_uint64_t index, std::uint64_t maxBytes,
                           std::string_view what, ScratchFile* keep) {
  zip.StreamAhead(index, maxBytes, [&](const char* data, std::size_t size) {
    // expat takes an int length: chunks are 64 KiB.
    Feed(data, size, false, what);
    // Written only after Feed has accepted the chunk. If parsing throws, `keep` may hold just the
    // beginning of the entry.
    if (keep != nullptr) {
      keep->Write(std::string_view(data, size));
    }
  });
  Feed("", 0, true, what);
}

void XmlStream::ParseText(std::string_view text, std::string_view what) {
  // 100000 bytes go in as 65536 and then 34464. Empty text skips the loop, and the closing Feed
  // fails because there is no root element.
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::size_t size = std::min(kChunk, text.size() - at);
    Feed(text.data() + at, size, false, what);
  }
  Feed("", 0, true, what);
}

XmlName XmlStream::Split(const char* raw) {
  return SplitName(raw);
}

// Meaningful only inside a handler, while expat's current event is the tag in question.
std::uint64_t XmlStream::TagOffset() const {
  return static_cast<std::uint64_t>(XML_GetCurrentByteIndex(static_cast<XML_Parser>(parser_)));
}

std::uint64_t XmlStream::TagLength() const {
  return static_cast<std::uint64_t>(XML_GetCurrentByteCount(static_cast<XML_Parser>(parser_)));
}

const char* XmlStream::Attribute(const char** attributes, std::string_view uri,
                                 std::string_view local) {
  // The list alternates names and values and ends with a null pointer. The returned value belongs
  // to expat and must be copied to be kept after the handler returns.
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    const XmlName name = SplitName(attributes[i]);
    if (name.uri == uri && name.local == local) {
      return attributes[i + 1];
    }
  }
  return nullptr;
}

// An empty string means the URI is the root's default namespace, while nullopt means the root does
// not declare it. If several prefixes share a URI, the first one recorded wins.
std::optional<std::string> XmlStream::RootPrefix(std::string_view uri) const {
  for (const auto& [u, p] : rootPrefixes_) {
    if (u == uri) {
      return p;
    }
  }
  return std::nullopt;
}

// The first message is kept, as later ones may only be consequences. It doubles as the stopped
// flag that the callbacks test, because expat can still deliver an event after XML_StopParser; so
// it must not be empty.
void XmlStream::Stop(std::string message) {
  if (stopMessage_.empty()) {
    stopMessage_ = std::move(message);
  }
  XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void XmlStream::OnStart(void* self, const char* name, const char** attributes) {
  auto* stream = static_cast<XmlStream*>(self);
  if (!stream->stopMessage_.empty()) {
    return;
  }
  // Set before the depth check, so elements that are not reported move the watermark forward too.
  stream->watermark_ =
      static_cast<std::uint64_t>(XML_GetCurrentByteIndex(static_cast<XML_Parser>(stream->parser_)));
  // With maxDepth_ 3, an element at depth 4 counts as unreported, and one at depth 5 counts as
  // nested as well.
  if (++stream->depth_ > stream->maxDepth_) {
    ++stream->unreportedStarts_;
    if (stream->depth_ > stream->maxDepth_ + 1) {
      ++stream->nestedUnreportedStarts_;
    }
    return;
  }
  // No exception may unwind through expat's C frames, so it ends here and travels on as a message.
  try {
    stream->Start(SplitName(name), attributes);
  } catch (const std::exception& e) {
    stream->Stop(e.what());
  }
}

void XmlStream::OnEnd(void* self, const char* name) {
  auto* stream = static_cast<XmlStream*>(self);
  if (!stream->stopMessage_.empty()) {
    return;
  }
  stream->watermark_ =
      static_cast<std::uint64_t>(XML_GetCurrentByteIndex(static_cast<XML_Parser>(stream->parser_)));
  // Tests the depth before lowering it, to mirror OnStart: with maxDepth_ 3, an end at depth 4 is
  // swallowed and the next one, at depth 3, is reported.
  if (stream->depth_-- > stream->maxDepth_) {
    return;
  }
  try {
    stream->End(SplitName(name));
  } catch (const std::exception& e) {
    stream->Stop(e.what());
  }
}

// There is no depth check here, so text inside unreported elements still arrives. Expat may split
// one run of text over several calls.
void XmlStream::OnText(void* self, const char* text, int length) {
  auto* stream = static_cast<XmlStream*>(self);
  if (!stream->stopMessage_.empty()) {
    return;
  }
  try {
    stream->Text(std::string_view(text, static_cast<std::size_t>(length)));
  } catch (const std::exception& e) {
    stream->Stop(e.what());
  }
}

void XmlStream::OnDoctype(void* self, const char*, const char*, const char*, int) {
  static_cast<XmlStream*>(self)->Stop("XML z DTD (deklaracijo DOCTYPE) ni dovoljen");
}

void XmlStream::OnXmlDecl(void* self, const char*, const char* encoding, int) {
  auto* stream = static_cast<XmlStream*>(self);
  // A missing encoding passes: without one the document is UTF-8, or UTF-16, which Feed recognizes
  // by its first bytes.
  if (stream->utf8Only_ && encoding != nullptr && !EqualsUtf8Name(encoding)) {
    stream->Stop(std::string("del je v kodiranju ") + encoding + ", vanj ne morem dodajati");
  }
}

void XmlStream::OnNamespace(void* self, const char* prefix, const char* uri) {
  auto* stream = static_cast<XmlStream*>(self);
  // Expat reports namespace declarations before the start of their element, so depth_ is still 0
  // for those on the root. The URI is null for xmlns="", which declares nothing to record.
  if (stream->depth_ == 0 && uri != nullptr) {
    stream->rootPrefixes_.emplace_back(uri, prefix != nullptr ? prefix : "");
  }
}

}  // namespace quorin::workbook
