// Delimited text, written in the file's own encoding: a UTF-8 or UTF-16
// byte-order mark says it; otherwise a file that is UTF-8 is UTF-8 and any
// other 8-bit file is in the Windows ANSI code page. New files start with a
// UTF-8 byte-order mark, so the desktop spreadsheet program shows č, š, ž.
//
// An append happens in place at the end of the file, at a cost that does not
// depend on its size: the line ends after the last record are found from
// the end (empty lines there are not rows anybody wrote; the new record
// takes their place), the bytes from there on go into the rollback journal,
// and a line end and the new record are written and flushed. Quotes are not
// counted to find that place, so a stray double quote in the last line
// never turns the line end after it into field content.
//
// A last record left unfinished by whoever wrote it is closed before the
// new one, with one log line: a quoted field still open at the end (read as
// a spreadsheet program reads it, from a line start up to 64 KiB before)
// gets its closing quote, a UTF-8 character cut off at the very end is
// replaced by U+FFFD (and does not make the file another code page), and
// the line end follows. A UTF-16 file with an odd number of bytes is not
// whole, and which of its bytes are stray cannot be told: it is refused
// with the file unchanged, and the record waits for the next attempt.
#include "quorin/delimited_text_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "quorin/file_system.h"

#include "cells/cell_text.h"
#include "text/text_code_page.h"
#include "zip/rollback_journal.h"

namespace quorin {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// How much of the start and of the end of a file decides whether it is UTF-8.
constexpr std::size_t kSniff = 64 * 1024;

enum class Encoding { Utf8, Utf16Le, Utf16Be, Ansi };

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string Field(const WorkbookCell& cell) {
  switch (cell.type) {
    case CellType::Number:
      return workbook::FormatNumberComma(cell.number);
    case CellType::Text:
      return cell.text.empty() ? std::string() : Quoted(cell.text);
    case CellType::Date:
      return FormatDateTime(workbook::FromSerialDate(cell.number), "dd.mm.yyyy");
    case CellType::Time:
      return FormatDateTime(workbook::FromSerialDate(cell.number), "hh:nn:ss");
    case CellType::DateTime:
      return FormatDateTime(workbook::FromSerialDate(cell.number), "dd.mm.yyyy hh:nn:ss");
  }
  return {};
}

template <typename Cell, typename Text>
std::string Line(const std::vector<Cell>& cells, Text text) {
  int last = 0;
  for (const auto& cell : cells) {
    if (!text(cell).empty()) {
      last = std::max(last, cell.column);
    }
  }
  std::vector<std::string> fields(static_cast<std::size_t>(last));
  for (const auto& cell : cells) {
    if (cell.column >= 1 && cell.column <= last) {
      fields[static_cast<std::size_t>(cell.column - 1)] = text(cell);
    }
  }
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      line += ';';
    }
    line += fields[i];
  }
  return line + "\r\n";
}

// Whether `bytes` is UTF-8; a sequence cut by the window's edges is allowed
// where the window does not reach the file's start or end.
bool LooksUtf8(std::string_view bytes, bool cutAtStart, bool cutAtEnd) {
  std::size_t i = 0;
  if (cutAtStart) {
    while (i < bytes.size() && i < 3 && (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80) {
      ++i;
    }
  }
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 1;
    std::uint32_t point = lead;
    if (lead >= 0x80) {
      if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
      } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
      } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
      } else {
        return false;
      }
    }
    if (i + length > bytes.size()) {
      return cutAtEnd;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      point = (point << 6) | (next & 0x3f);
    }
    if ((length == 3 && (point < 0x800 || (point >= 0xd800 && point <= 0xdfff))) ||
        (length == 4 && (point < 0x10000 || point > 0x10ffff))) {
      return false;
    }
    i += length;
  }
  return true;
}

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::string ToUtf16(std::string_view utf8, bool bigEndian) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xff);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (i + length > utf8.size() || !LooksUtf8(utf8.substr(i, length), false, false)) {
      unit(0xfffd);
      ++i;
      continue;
    }
    std::uint32_t point = length == 1 ? lead : lead & (0x7fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      unit(0xd800 + (point >> 10));
      unit(0xdc00 + (point & 0x3ff));
    } else {
      unit(point);
    }
    i += length;
  }
  return out;
}

struct TextLayout {
  Encoding encoding = Encoding::Utf8;
  std::size_t bomSize = 0;
  bool addBom = false;        // an empty file gets the byte-order mark of a new one
  std::uint64_t writeAt = 0;  // just after the last record's last character
  // How the last record was left unfinished by whoever wrote it (closed
  // before the new record): without its line end, inside a quoted field,
  // or cut inside a UTF-8 character (those bytes are left out and U+FFFD
  // stands for the character).
  bool noLineEnd = false, openQuote = false, cutCharacter = false;
};

// How many bytes at the end of `bytes` are the start of a UTF-8 character
// that the end cut off (a lead byte and fewer continuation bytes than it
// asks for); 0 when the end is not such a cut.
std::size_t CutUtf8AtEnd(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xc0) == 0x80) {
      continue;  // a continuation byte: the lead is further back
    }
    const std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                               : c >= 0xe0 && c <= 0xef ? 3
                               : c >= 0xf0 && c <= 0xf4 ? 4
                                                        : 0;
    return length > k ? k : 0;
  }
  return 0;
}

bool HasNonAscii(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
}

// Whether the records in `units` (whole lines from a record's start on,
// as a spreadsheet program reads them: a double quote opens a quoted field
// only at the field's start, two of them inside it stand for one) end
// inside a quoted field.
template <typename Unit>
bool EndsInsideQuotes(std::size_t count, Unit unit) {
  bool quoted = false, fieldStart = true;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = unit(i);
    if (quoted) {
      if (c == '"') {
        if (i + 1 < count && unit(i + 1) == '"') {
          ++i;
        } else {
          quoted = false;
        }
      }
      continue;
    }
    if (c == '"' && fieldStart) {
      quoted = true;
      fieldStart = false;
    } else {
      fieldStart = c == ';' || c == '\n' || c == '\r';
    }
  }
  return quoted;
}

// The encoding of an existing file from its start and its end: a BOM, or
// else UTF-8 when its bytes read as such. `size` loses a character cut off
// at the end (the start of a write that did not finish).
void FindEncoding(PatchFile& file, std::uint64_t& size, TextLayout& layout) {
  const std::string head =
      file.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniff)));
  if (head.starts_with(kUtf8Bom)) {
    layout.bomSize = 3;
    const std::uint64_t from = std::max<std::uint64_t>(3, size - std::min<std::uint64_t>(size, 3));
    const std::size_t cut = CutUtf8AtEnd(file.Read(from, static_cast<std::size_t>(size - from)));
    layout.cutCharacter = cut > 0;
    size -= cut;
  } else if (head.starts_with(kUtf16LeBom)) {
    layout.encoding = Encoding::Utf16Le;
    layout.bomSize = 2;
  } else if (head.starts_with(kUtf16BeBom)) {
    layout.encoding = Encoding::Utf16Be;
    layout.bomSize = 2;
  } else if (size == 0) {
    layout.addBom = true;
  } else {
    // A character cut off at the very end (a write that did not finish)
    // does not make the file another code page: the rest decides, when it
    // has characters beyond ASCII to tell by.
    const bool whole = size <= head.size();
    std::string end;
    if (!whole) {
      const std::uint64_t from =
          std::max<std::uint64_t>(head.size(), size - std::min<std::uint64_t>(size, kSniff));
      end = file.Read(from, static_cast<std::size_t>(size - from));
    }
    const std::size_t cut = CutUtf8AtEnd(whole ? std::string_view(head) : std::string_view(end));
    const std::string_view first =
        whole ? std::string_view(head).substr(0, head.size() - cut) : std::string_view(head);
    const std::string_view last = std::string_view(end).substr(0, end.size() - (whole ? 0 : cut));
    bool utf8 = LooksUtf8(first, false, !whole) && (whole || LooksUtf8(last, true, false));
    if (utf8 && cut > 0 && !HasNonAscii(first) && !HasNonAscii(last)) {
      utf8 = false;  // nothing but ASCII before it: the last byte is a letter of the code page
    }
    layout.encoding = utf8 ? Encoding::Utf8 : Encoding::Ansi;
    layout.cutCharacter = utf8 && cut > 0;
    if (layout.cutCharacter) {
      size -= cut;
    }
  }
}

// Where the last record ends in the first `size` bytes: before the line ends
// at the end (and any empty lines there).
std::uint64_t EndOfLastRecord(PatchFile& file, std::uint64_t size, const TextLayout& layout) {
  const bool wide = layout.encoding == Encoding::Utf16Le || layout.encoding == Encoding::Utf16Be;
  const std::uint64_t unit = wide ? 2 : 1;
  if (wide && (size - layout.bomSize) % 2 != 0) {
    // Not whole UTF-16: another program's write that has not finished, or
    // bytes of something else after the text. Which bytes are stray cannot
    // be told from here; the next attempt finds the file as it is then.
    throw WorkbookReadError("datoteka UTF-16 ima liho število bajtov (" + std::to_string(size) +
                            "), njen konec je nepopoln");
  }
  std::uint64_t end = size;
  // A cut character is the start of what was being written: the line ends
  // before it are the previous record's, and stay.
  while (end > layout.bomSize && !layout.cutCharacter) {
    const std::uint64_t step = kSniff / unit * unit;
    const std::uint64_t from = end > layout.bomSize + step ? end - step : layout.bomSize;
    const std::string chunk = file.Read(from, static_cast<std::size_t>(end - from));
    std::size_t at = chunk.size();
    while (at >= unit) {
      const char* c = chunk.data() + at - unit;
      const char value = !wide ? c[0] : layout.encoding == Encoding::Utf16Le ? c[0] : c[1];
      const char other = !wide ? '\0' : layout.encoding == Encoding::Utf16Le ? c[1] : c[0];
      if ((value != '\r' && value != '\n') || other != '\0') {
        break;
      }
      at -= unit;
    }
    if (at >= unit || chunk.size() < end - from) {
      end = from + at;
      break;
    }
    end = from;
  }
  return end;
}

// Whether the last record is still inside a quoted field: read from the
// start of a line well before it (a quoted field with line ends in it
// longer than that is not told from an open one).
bool EndsInOpenQuote(PatchFile& file, std::uint64_t end, const TextLayout& layout) {
  if (end <= layout.bomSize) {
    return false;
  }
  const bool wide = layout.encoding == Encoding::Utf16Le || layout.encoding == Encoding::Utf16Be;
  const std::uint64_t unit = wide ? 2 : 1;
  const std::uint64_t reach = kSniff / unit * unit;
  const std::uint64_t from = end - layout.bomSize > reach ? end - reach : layout.bomSize;
  const std::string window = file.Read(from, static_cast<std::size_t>(end - from));
  const std::size_t count = window.size() / unit;
  const auto at = [&](std::size_t i) {
    const char* c = window.data() + i * unit;
    if (!wide) {
      return c[0];
    }
    const char value = layout.encoding == Encoding::Utf16Le ? c[0] : c[1];
    const char other = layout.encoding == Encoding::Utf16Le ? c[1] : c[0];
    return other == '\0' ? value : 'x';
  };
  std::size_t start = 0;
  if (from > layout.bomSize) {
    while (start < count && at(start) != '\n') {
      ++start;
    }
    ++start;
  }
  return start < count &&
         EndsInsideQuotes(count - start, [&](std::size_t i) { return at(start + i); });
}

// Finds the encoding and the end of the last record of an existing file,
// reading only its start and its end (and any empty lines there).
TextLayout Inspect(PatchFile& file) {
  TextLayout layout;
  std::uint64_t size = file.Size();
  FindEncoding(file, size, layout);
  const std::uint64_t end = EndOfLastRecord(file, size, layout);
  layout.writeAt = end;
  layout.noLineEnd = end == size && end > layout.bomSize;
  layout.openQuote = EndsInOpenQuote(file, end, layout);
  return layout;
}

std::string Encode(std::string_view utf8, Encoding encoding, int& missing) {
  switch (encoding) {
    case Encoding::Utf8:
      return std::string(utf8);
    case Encoding::Utf16Le:
      return ToUtf16(utf8, false);
    case Encoding::Utf16Be:
      return ToUtf16(utf8, true);
    case Encoding::Ansi:
      return workbook::ToAnsiCodePage(utf8, missing);
  }
  return std::string(utf8);
}

// What goes at writeAt: after the last record its line end, then the new
// record (in an empty file the same line end leaves the first row empty).
std::string Addition(const TextLayout& layout, const std::vector<std::vector<WorkbookCell>>& rows,
                     const std::function<void(const std::string&)>& note) {
  int missing = 0;
  std::string closing = layout.cutCharacter ? "\xEF\xBF\xBD" : "";
  if (layout.openQuote) {
    closing += '"';
  }
  // The last record's line end goes back first; each new line brings its own.
  std::string text = closing + "\r\n";
  for (const auto& row : rows) {
    text += Line(row, Field);
  }
  std::string bytes = Encode(text, layout.encoding, missing);
  if (layout.addBom) {
    bytes.insert(0, kUtf8Bom);
  }
  if ((layout.noLineEnd || layout.openQuote || layout.cutCharacter) && note) {
    std::string how;
    const auto add = [&](bool applies, const char* what) {
      if (applies) {
        how += (how.empty() ? "" : ", ") + std::string(what);
      }
    };
    add(layout.cutCharacter, "nepopoln zadnji znak zamenjan z U+FFFD");
    add(layout.openQuote, "odprt narekovaj zaprt");
    add(true, "dodan konec vrstice");
    note("Zadnja vrstica datoteke ni bila dokončana, pred novo vrstico zaključena (" + how + ")");
  }
  if (missing > 0 && note) {
    note("Znakov, ki jih kodna stran " + workbook::AnsiCodePageName() +
         " datoteke nima, je zapisanih kot \"?\": " + std::to_string(missing));
  }
  return bytes;
}

class DelimitedTextFormat final : public WorkbookFormat {
 public:
  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<std::vector<WorkbookCell>>& rows) const override {
    std::string content = std::string(kUtf8Bom) + Line(header.cells, [](const HeaderCell& c) {
                            return c.text.empty() ? "" : Quoted(c.text);
                          });
    for (const auto& row : rows) {
      content += Line(row, Field);
    }
    try {
      const auto out = files.OpenWritable(target, WriteMode::Truncate);
      out->Append(content);
      out->Sync();
      out->Close();
    } catch (const FileError& e) {
      throw WorkbookWriteError("ne morem ustvariti datoteke: " +
                               (e.SystemText().empty() ? std::string(e.what()) : e.SystemText()));
    }
  }

  // The whole file copied beside itself with the records added; the store
  // uses AppendInPlace, this is for callers that want a copy.
  std::size_t Append(FileSystem& files, const std::filesystem::path& source,
                     const std::filesystem::path& target,
                     const std::vector<std::vector<WorkbookCell>>& rows) const override {
    std::unique_ptr<PatchFile> in;
    try {
      in = files.OpenExisting(source);
    } catch (const FileError& e) {
      throw WorkbookReadError(e.what());
    }
    const TextLayout layout = Inspect(*in);
    const std::string addition = Addition(layout, rows, nullptr);
    try {
      const auto out = files.OpenWritable(target, WriteMode::Truncate);
      std::string buffer;
      for (std::uint64_t at = 0; at < layout.writeAt; at += buffer.size()) {
        buffer = in->Read(at, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  layout.writeAt - at, std::uint64_t{1} << 20)));
        if (buffer.empty()) {
          throw WorkbookReadError("datoteka se je med branjem skrajšala");
        }
        out->Append(buffer);
      }
      out->Append(addition);
      out->Sync();
      out->Close();
    } catch (const FileError& e) {
      throw WorkbookWriteError("pisanje začasne datoteke ni uspelo: " +
                               (e.SystemText().empty() ? std::string(e.what()) : e.SystemText()));
    }
    return rows.size();
  }

  bool AppendInPlace(const InPlaceAppend& target,
                     const std::vector<WorkbookCell>& row) const override {
    return AppendRowsInPlace(target, {row});
  }

  // Every row in one piece after the last record, under one journal.
  bool AppendRowsInPlace(const InPlaceAppend& target,
                         const std::vector<std::vector<WorkbookCell>>& rows) const override {
    const auto file = target.files.OpenExisting(target.file);
    const TextLayout layout = Inspect(*file);
    const std::string addition = Addition(layout, rows, target.note);
    PatchUnderJournal(target.files, target.file, *file, {{layout.writeAt, addition}},
                      layout.writeAt + addition.size(), target.owner);
    return true;
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeDelimitedTextFormat() {
  return std::make_unique<DelimitedTextFormat>();
}

}  // namespace quorin
