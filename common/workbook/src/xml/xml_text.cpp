/*
 * Builds XML text in UTF-8 and edits raw start tags without parsing the document around them. Both
 * escaping functions and SetTagAttribute share one path, which decodes each character, drops or
 * replaces what XML cannot hold, and encodes it again. SetTagAttribute copies everything outside
 * the edited value byte for byte.
 */
#include "xml/xml_text.h"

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

namespace quorin::workbook {

namespace {

// Encodes in one to four bytes by range; U+20AC, for example, becomes E2 82 AC. It does no
// checking of its own: the caller has already filtered out surrogates and values above 0x10FFFF.
void AppendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Leaves out most control characters, the surrogates, U+FFFE and U+FFFF. Even a character
// reference could not carry these in XML 1.0.
bool AllowedInXml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = DecodeUtf8(text, i, c);
    // A length of 0 marks an invalid sequence. Stepping over one byte keeps the loop moving and
    // lets decoding resume at the next byte.
    if (length == 0) {
      c = 0xFFFD;
      length = 1;
    }
    i += length;
    if (!AllowedInXml(c)) {
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // Carriage return, tab and newline are written as references because a parser turns raw ones
      // in an attribute value into spaces, and a raw carriage return in content into a newline.
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        AppendCodePoint(out, c);
    }
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

// ---- Tag editing -------------------------------------------------------------

std::string SetTagAttribute(std::string_view tag, std::string_view localName,
                            std::string_view prefix, std::string_view value) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Starts at 1 to step over the opening "<"; `tag` must begin with it.
  std::size_t i = 1;
  while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '>' && tag[i] != '/') {
    ++i;  // element name
  }
  for (;;) {
    while (i < tag.size() && isSpace(tag[i])) {
      ++i;
    }
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') {
      break;
    }
    const std::size_t nameStart = i;
    while (i < tag.size() && tag[i] != '=' && !isSpace(tag[i])) {
      ++i;
    }
    std::string_view name = tag.substr(nameStart, i - nameStart);
    while (i < tag.size() && (isSpace(tag[i]) || tag[i] == '=')) {
      ++i;
    }
    if (i >= tag.size()) {
      break;
    }
    const char quote = tag[i];
    const std::size_t valueStart = i + 1;
    const std::size_t valueEnd = tag.find(quote, valueStart);
    if (valueEnd == std::string_view::npos) {
      break;
    }
    const auto colon = name.find(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (local == localName) {
      // In <c r="A1"> with r set to B2, the copy keeps everything through the opening quote, adds
      // B2 and resumes at the closing quote.
      std::string out(tag.substr(0, valueStart));
      AppendEscaped(out, value);
      out += tag.substr(valueEnd);
      return out;
    }
    i = valueEnd + 1;
  }
  // Absent: add it before the end of the tag.
  std::size_t end = tag.size();
  // Steps back over ">", "/" and spaces, so adding s with value 5 to <c r="A1"/> gives <c r="A1"
  // s="5"/>.
  while (end > 0 && (tag[end - 1] == '>' || tag[end - 1] == '/' || isSpace(tag[end - 1]))) {
    --end;
  }
  std::string out(tag.substr(0, end));
  out += ' ';
  if (!prefix.empty()) {
    out += prefix;
    out += ':';
  }
  out += localName;
  out += "=\"";
  AppendEscaped(out, value);
  out += '"';
  out += tag.substr(end);
  return out;
}

}  // namespace quorin::workbook
