#include "xls/biff8_workbook.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "cells/number_format.h"

#include "quorin/text_util.h"

namespace quorin {
namespace {

// Record types.
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kCodePage = 0x0042;
constexpr std::uint16_t kDateMode = 0x0022;
constexpr std::uint16_t kWindow1 = 0x003D;
constexpr std::uint16_t kFont = 0x0031;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kStyle = 0x0293;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kExtSst = 0x00FF;
constexpr std::uint16_t kUncalced = 0x005E;
constexpr std::uint16_t kIndex = 0x020B;
constexpr std::uint16_t kDbCell = 0x00D7;
constexpr std::uint16_t kDimensions = 0x0200;
constexpr std::uint16_t kRow = 0x0208;
constexpr std::uint16_t kDefColWidth = 0x0055;
constexpr std::uint16_t kColInfo = 0x007D;
constexpr std::uint16_t kWindow2 = 0x023E;
constexpr std::uint16_t kBlank = 0x0201;
constexpr std::uint16_t kMulBlank = 0x00BE;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kArray = 0x0221;
constexpr std::uint16_t kShrFmla = 0x04BC;
constexpr std::uint16_t kTable = 0x0236;
constexpr std::uint16_t kContinue = 0x003C;

constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kGlobalsKind = 0x0005;
constexpr std::uint16_t kWorksheetKind = 0x0010;
constexpr std::size_t kMaxRecordBody = 8224;
constexpr std::size_t kMaxXfs = 4050;
constexpr std::size_t kMaxText = 32767;  // characters of a cell's text
constexpr std::uint16_t kFirstCustomFormat = 164;
constexpr int kMaxColumns = 256;
constexpr std::uint8_t kSilver = 0x16;  // default palette: RGB 192, 192, 192
constexpr std::uint8_t kBlack = 0x08;

[[noreturn]] void Unreadable(const std::string& why) {
  throw WorkbookReadError("delovni zvezek .xls ni berljiv: " + why);
}

std::uint16_t Get16(std::string_view s, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[pos]) |
                                    (static_cast<unsigned char>(s[pos + 1]) << 8));
}
std::uint32_t Get32(std::string_view s, std::size_t pos) {
  return static_cast<std::uint32_t>(Get16(s, pos)) |
         (static_cast<std::uint32_t>(Get16(s, pos + 2)) << 16);
}
void Put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<std::uint16_t>(v >> 16));
}
void Set16(std::string& s, std::size_t pos, std::uint16_t v) {
  s[pos] = static_cast<char>(v & 0xFF);
  s[pos + 1] = static_cast<char>(v >> 8);
}
void Set32(std::string& s, std::size_t pos, std::uint32_t v) {
  Set16(s, pos, static_cast<std::uint16_t>(v & 0xFFFF));
  Set16(s, pos + 2, static_cast<std::uint16_t>(v >> 16));
}

std::string Record(std::uint16_t type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  Put16(out, type);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  out += body;
  return out;
}

// A text as BIFF8 stores it: 8-bit when every character is below 256,
// UTF-16LE otherwise. Invalid UTF-8 is repaired rather than refused, so a
// stray byte from the scale never costs the record.
struct BiffText {
  bool wide = false;
  std::u16string units;
};

BiffText ToBiffText(std::string_view utf8) {
  BiffText text;
  text.units = Utf8ToUtf16(utf8);
  text.wide =
      std::any_of(text.units.begin(), text.units.end(), [](char16_t c) { return c > 0xFF; });
  return text;
}

void PutTextChars(std::string& out, const BiffText& text) {
  out += static_cast<char>(text.wide ? 1 : 0);
  for (char16_t unit : text.units) {
    if (text.wide) {
      Put16(out, static_cast<std::uint16_t>(unit));
    } else {
      out += static_cast<char>(unit);
    }
  }
}

std::string ShortText(std::string_view utf8) {  // ShortXLUnicodeString
  BiffText text = ToBiffText(utf8);
  if (text.units.size() > 255)
    text.units.resize(255);
  std::string out;
  out += static_cast<char>(text.units.size());
  PutTextChars(out, text);
  return out;
}

std::string LongText(const BiffText& text) {  // XLUnicodeString
  std::string out;
  Put16(out, static_cast<std::uint16_t>(text.units.size()));
  PutTextChars(out, text);
  return out;
}

// An XLUnicodeString at `pos` of a record body, when it is plain ASCII.
std::optional<std::string> AsciiTextAt(std::string_view body, std::size_t pos) {
  if (pos + 3 > body.size())
    return std::nullopt;
  std::size_t count = Get16(body, pos);
  unsigned flags = static_cast<unsigned char>(body[pos + 2]);
  if (flags & 0x0C)
    return std::nullopt;  // rich or phonetic text: not one of ours
  std::size_t width = (flags & 1) ? 2 : 1;
  if (pos + 3 + count * width > body.size())
    return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned code =
        width == 2 ? Get16(body, pos + 3 + 2 * i) : static_cast<unsigned char>(body[pos + 3 + i]);
    if (code > 0x7F)
      return std::nullopt;
    out += static_cast<char>(code);
  }
  return out;
}

// The 20-byte XF record body.
struct XfFields {
  std::uint16_t font = 0;
  std::uint16_t format = 0;
  bool style = false;
  std::uint8_t horizontal = 0;  // 0 general, 3 right
  bool borders = false;         // thin black top and bottom
  bool fill = false;            // solid silver
};

std::string XfBody(const XfFields& xf) {
  std::string b;
  Put16(b, xf.font);
  Put16(b, xf.format);
  // Locked; a style XF has parent 0xFFF, a cell XF the Normal style (XF 0).
  Put16(b, xf.style ? 0xFFF5 : 0x0001);
  std::uint32_t align = xf.horizontal | (2u << 4);  // bottom vertical alignment
  if (!xf.style) {
    if (xf.format != 0)
      align |= 1u << 26;
    if (xf.font != 0)
      align |= 1u << 27;
    if (xf.horizontal != 0)
      align |= 1u << 28;
    if (xf.borders)
      align |= 1u << 29;
    if (xf.fill)
      align |= 1u << 30;
  }
  Put32(b, align);
  std::uint32_t border = xf.borders ? (1u << 8) | (1u << 12) : 0;  // dgTop, dgBottom thin
  Put32(b, border);
  std::uint32_t colours = xf.borders ? kBlack | (kBlack << 7) : 0;  // icvTop, icvBottom
  if (xf.fill)
    colours |= 1u << 26;  // solid pattern
  Put32(b, colours);
  Put16(b, static_cast<std::uint16_t>((xf.fill ? kSilver : 64) | (65 << 7)));
  return b;
}

std::string FontBody(bool bold) {
  std::string b;
  Put16(b, 200);  // 10 pt
  // No italic or strike-out; bit 0 is the bold flag of older BIFF versions,
  // ignored by Excel and still read by some readers.
  Put16(b, bold ? 1 : 0);
  Put16(b, 0x7FFF);  // automatic colour
  Put16(b, bold ? 700 : 400);
  Put16(b, 0);  // no super/subscript
  b += '\0';    // no underline
  b += '\x02';  // swiss family
  b += '\0';    // ANSI character set
  b += '\0';
  b += ShortText("Arial");
  return b;
}

std::string FormatBody(std::uint16_t index, std::string_view code) {
  std::string b;
  Put16(b, index);
  b += LongText(ToBiffText(code));
  return b;
}

std::optional<std::string_view> FormatCode(CellType type) {
  switch (type) {
    case CellType::Date:
      return workbook::kDateCode;
    case CellType::Time:
      return workbook::kTimeCode;
    case CellType::DateTime:
      return workbook::kDateTimeCode;
    default:
      return std::nullopt;
  }
}

struct RawRecord {
  std::uint16_t type = 0;
  std::size_t pos = 0;  // of the record header
  std::string_view body;
  std::size_t End() const { return pos + 4 + body.size(); }
};

class RecordReader {
 public:
  RecordReader(std::string_view stream, std::size_t pos) : stream_(stream), pos_(pos) {}
  bool AtEnd() const { return pos_ + 4 > stream_.size(); }
  std::size_t Pos() const { return pos_; }
  RawRecord Next() {
    if (AtEnd())
      Unreadable("zapis je odrezan");
    RawRecord r;
    r.type = Get16(stream_, pos_);
    std::size_t length = Get16(stream_, pos_ + 2);
    if (pos_ + 4 + length > stream_.size())
      Unreadable("zapis sega čez konec toka");
    r.pos = pos_;
    r.body = stream_.substr(pos_ + 4, length);
    pos_ += 4 + length;
    return r;
  }

 private:
  std::string_view stream_;
  std::size_t pos_;
};

bool IsCell(std::uint16_t type) {
  switch (type) {
    case kBlank:
    case kMulBlank:
    case kRk:
    case kMulRk:
    case kNumber:
    case kLabelSst:
    case kLabel:
    case kRString:
    case kFormula:
    case kBoolErr:
      return true;
    default:
      return false;
  }
}

// Records that belong to the cell record before them.
bool FollowsCell(std::uint16_t type) {
  return type == kString || type == kArray || type == kShrFmla || type == kTable ||
         type == kContinue;
}

// One change of the stream: `length` bytes at `pos` replaced by `bytes`
// (length 0 inserts, empty bytes drop).
struct Edit {
  std::size_t pos = 0;
  std::size_t length = 0;
  std::string bytes;
  bool filledLater = false;  // bytes written once every edit has its place
};

class StreamEdits {
 public:
  void Insert(std::size_t pos, std::string bytes) { edits_.push_back({pos, 0, std::move(bytes)}); }
  void Drop(const RawRecord& r) { edits_.push_back({r.pos, r.End() - r.pos, {}}); }
  void Replace(const RawRecord& r, std::string record, bool filledLater = false) {
    edits_.push_back({r.pos, r.End() - r.pos, std::move(record), filledLater});
  }
  void InsertLater(std::size_t pos, std::string placeholder) {
    edits_.push_back({pos, 0, std::move(placeholder), true});
  }

  void Sort() {
    std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      if (a.pos != b.pos)
        return a.pos < b.pos;
      return a.length < b.length;  // insertions before the record they precede
    });
    shiftAfter_.clear();
    long long shift = 0;
    for (const Edit& e : edits_) {
      shift += static_cast<long long>(e.bytes.size()) - static_cast<long long>(e.length);
      shiftAfter_.push_back(shift);
    }
  }

  // Where a record that began at `old` begins after the edits (Sort first).
  std::uint32_t Moved(std::uint32_t old) const {
    // The last edit that ends at or before `old`.
    auto it =
        std::upper_bound(edits_.begin(), edits_.end(), static_cast<std::size_t>(old),
                         [](std::size_t value, const Edit& e) { return value < e.pos + e.length; });
    // upper_bound on end positions needs them sorted; they are, as edits never overlap.
    if (it == edits_.begin())
      return old;
    long long moved = static_cast<long long>(old) +
                      shiftAfter_[static_cast<std::size_t>(it - edits_.begin()) - 1];
    if (moved < 0 || moved > 0xFFFFFFFFLL)
      Unreadable("položaj v toku je zunaj obsega");
    return static_cast<std::uint32_t>(moved);
  }

  std::string Apply(std::string_view stream) const {
    std::string out;
    long long growth = shiftAfter_.empty() ? 0 : shiftAfter_.back();
    out.reserve(static_cast<std::size_t>(static_cast<long long>(stream.size()) + growth));
    std::size_t at = 0;
    for (const Edit& e : edits_) {
      out.append(stream.substr(at, e.pos - at));
      out += e.bytes;
      at = e.pos + e.length;
    }
    out.append(stream.substr(at));
    return out;
  }

  std::vector<Edit>& All() { return edits_; }

 private:
  std::vector<Edit> edits_;
  std::vector<long long> shiftAfter_;
};

struct SheetRef {
  RawRecord record;  // its BOUNDSHEET record
  std::uint32_t start = 0;
};

struct Globals {
  std::size_t end = 0;
  std::uint16_t activeTab = 0;
  std::vector<std::pair<std::uint16_t, std::string>>
      formats;  // ifmt, ASCII code (empty if not ASCII)
  std::size_t formatsEnd = 0;
  std::vector<std::string_view> xfs;
  std::size_t firstXf = 0;
  std::size_t xfsEnd = 0;
  std::vector<SheetRef> sheets;
  std::vector<RawRecord> sst;  // the SST record and the CONTINUE records after it
  std::optional<RawRecord> extSst;
  RawRecord eof;
};

Globals ReadGlobals(std::string_view stream) {
  Globals g;
  RecordReader reader(stream, 0);
  RawRecord bof = reader.Next();
  if (bof.type != kBof || bof.body.size() < 4 || Get16(bof.body, 0) != kBiff8 ||
      Get16(bof.body, 2) != kGlobalsKind) {
    throw WorkbookReadError("datoteka ni delovni zvezek Excel 97-2003 (BIFF8)");
  }
  bool window1Seen = false;
  bool inSst = false;
  for (;;) {
    RawRecord r = reader.Next();
    if (inSst && r.type == kContinue) {
      g.sst.push_back(r);
      continue;
    }
    inSst = false;
    switch (r.type) {
      case kSst:
        if (!g.sst.empty())
          Unreadable("dve tabeli skupnih besedil (SST)");
        if (r.body.size() < 8)
          Unreadable("kratek zapis SST");
        g.sst.push_back(r);
        inSst = true;
        break;
      case kEof:
        g.eof = r;
        g.end = r.End();
        if (g.xfs.empty())
          Unreadable("ni zapisov XF");
        if (g.sheets.empty())
          Unreadable("ni listov");
        return g;
      case kBof:
        Unreadable("nepričakovan začetek podtoka v globalnem delu");
      case kFilePass:
        throw WorkbookReadError("delovni zvezek .xls je zaščiten z geslom");
      case kWindow1:
        if (!window1Seen && r.body.size() >= 12)
          g.activeTab = Get16(r.body, 10);
        window1Seen = true;
        break;
      case kFormat:
        if (r.body.size() < 2)
          Unreadable("kratek zapis FORMAT");
        g.formats.emplace_back(Get16(r.body, 0), AsciiTextAt(r.body, 2).value_or(std::string()));
        g.formatsEnd = r.End();
        break;
      case kXf:
        if (r.body.size() != 20)
          Unreadable("neveljaven zapis XF");
        if (g.xfs.empty())
          g.firstXf = r.pos;
        g.xfs.push_back(r.body);
        g.xfsEnd = r.End();
        break;
      case kBoundSheet:
        if (r.body.size() < 8)
          Unreadable("kratek zapis BOUNDSHEET");
        g.sheets.push_back({r, Get32(r.body, 0)});
        break;
      case kExtSst:
        g.extSst = r;
        break;
      default:
        break;
    }
  }
}

// A sheet substream from its BOF to its EOF, embedded substreams (charts)
// skipped as a whole. Calls `visit` for each of the sheet's own records.
template <typename Visit>
std::size_t WalkSheet(std::string_view stream, std::size_t start, Visit&& visit,
                      std::size_t* eofPos = nullptr) {
  RecordReader reader(stream, start);
  RawRecord bof = reader.Next();
  if (bof.type != kBof)
    Unreadable("list se ne začne z zapisom BOF");
  int depth = 1;
  for (;;) {
    RawRecord r = reader.Next();
    if (r.type == kBof) {
      ++depth;
      if (depth > 8)
        Unreadable("pregloboko gnezdeni podtoki");
    } else if (r.type == kEof) {
      if (--depth == 0) {
        if (eofPos != nullptr)
          *eofPos = r.pos;
        return r.End();
      }
    } else if (depth == 1) {
      visit(r);
    }
  }
}

// ---- the shared string table --------------------------------------------

// Where a string of the table starts: its record in the chain (SST, then
// CONTINUE records) and its offset in that record's body.
struct StringPlace {
  std::size_t record = 0;
  std::size_t offset = 0;
};

// The strings of an SST chain, walked the way readers walk them: a string's
// characters may go on in the next CONTINUE record, which then starts with
// a byte giving their width; everything else runs on as it is.
std::vector<StringPlace> ReadSstPlaces(const std::vector<RawRecord>& chain) {
  std::vector<StringPlace> places;
  std::size_t record = 0;
  std::size_t at = 8;  // after cstTotal and cstUnique
  const auto bad = [] { Unreadable("tabela skupnih besedil (SST) je poškodovana"); };
  const auto left = [&] { return chain[record].body.size() - at; };
  const auto next = [&] {
    if (++record >= chain.size())
      bad();
    at = 0;
  };
  // `count` bytes that may run on into the next records.
  const auto skip = [&](std::size_t count) {
    while (count > 0) {
      if (left() == 0)
        next();
      const std::size_t take = std::min(count, left());
      at += take;
      count -= take;
    }
  };
  const auto byte = [&]() -> unsigned {
    if (left() == 0)
      next();
    return static_cast<unsigned char>(chain[record].body[at++]);
  };
  for (;;) {
    while (left() == 0 && record + 1 < chain.size()) {
      ++record;
      at = 0;
    }
    if (left() == 0)
      return places;
    places.push_back({record, at});
    std::size_t characters = byte();
    characters |= static_cast<std::size_t>(byte()) << 8;
    const unsigned flags = byte();
    std::size_t runs = 0, extension = 0;
    if (flags & 0x08) {
      runs = byte();
      runs |= static_cast<std::size_t>(byte()) << 8;
    }
    if (flags & 0x04) {
      for (int i = 0; i < 4; ++i)
        extension |= static_cast<std::size_t>(byte()) << (8 * i);
    }
    bool wide = flags & 0x01;
    while (characters > 0) {
      if (left() == 0) {
        next();
        wide = (byte() & 0x01) != 0;  // the characters go on, with their width
      }
      const std::size_t width = wide ? 2 : 1;
      const std::size_t take = std::min(characters, left() / width);
      if (take == 0)
        bad();  // half a character at the end of a record
      at += take * width;
      characters -= take;
    }
    skip(4 * runs + extension);
  }
}

// Adds strings to a shared string table, record by record: a string starts
// where its header and first character fit, its characters go on in
// CONTINUE records as readers expect.
class SstWriter {
 public:
  // `last`: the body of the chain's last record so far (its index `index`).
  SstWriter(std::string last, std::size_t index) : index_(index) {
    bodies_.push_back(std::move(last));
  }

  StringPlace Add(const BiffText& text) {
    const std::size_t width = text.wide ? 2 : 1;
    if (Room() < 3 + (text.units.empty() ? 0 : width))
      bodies_.emplace_back();
    StringPlace place{index_ + bodies_.size() - 1, bodies_.back().size()};
    std::string& head = bodies_.back();
    Put16(head, static_cast<std::uint16_t>(text.units.size()));
    head += static_cast<char>(text.wide ? 1 : 0);
    std::size_t done = 0;
    while (done < text.units.size()) {
      std::size_t take = std::min(text.units.size() - done, Room() / width);
      if (take == 0) {
        bodies_.emplace_back();
        bodies_.back() += static_cast<char>(text.wide ? 1 : 0);
        continue;
      }
      for (std::size_t i = done; i < done + take; ++i) {
        if (text.wide)
          Put16(bodies_.back(), static_cast<std::uint16_t>(text.units[i]));
        else
          bodies_.back() += static_cast<char>(text.units[i]);
      }
      done += take;
    }
    return place;
  }

  // The last record's body, then one body per CONTINUE record to add.
  const std::vector<std::string>& Bodies() const { return bodies_; }

 private:
  std::size_t Room() const { return kMaxRecordBody - bodies_.back().size(); }
  std::size_t index_;
  std::vector<std::string> bodies_;
};

// The EXTSST record for `count` strings: every dsst-th string's stream
// position and its offset in its record. `where(i)` gives both for string i.
template <typename Where>
std::string ExtSstRecord(std::size_t count, Where&& where) {
  // At most 1,027 buckets fit one record.
  const std::size_t dsst = std::max<std::size_t>(8, (count + 1026) / 1027);
  std::string body;
  Put16(body, static_cast<std::uint16_t>(dsst));
  for (std::size_t i = 0; i < count; i += dsst) {
    const auto [position, offset] = where(i);
    Put32(body, static_cast<std::uint32_t>(position));
    Put16(body, static_cast<std::uint16_t>(offset));
    Put16(body, 0);
  }
  return Record(kExtSst, body);
}

std::size_t ExtSstSize(std::size_t count) {
  const std::size_t dsst = std::max<std::size_t>(8, (count + 1026) / 1027);
  return 4 + 2 + 8 * ((count + dsst - 1) / dsst);
}

std::string CellRecord(std::uint16_t row, const WorkbookCell& cell, std::uint16_t xf,
                       std::optional<std::uint32_t> sstIndex) {
  std::string b;
  Put16(b, row);
  Put16(b, static_cast<std::uint16_t>(cell.column - 1));
  Put16(b, xf);
  if (sstIndex) {
    Put32(b, *sstIndex);
    return Record(kLabelSst, b);
  }
  if (!std::isfinite(cell.number)) {  // no such number in a workbook: #NUM!
    b += '\x24';
    b += '\x01';
    return Record(kBoolErr, b);
  }
  std::uint64_t bits = std::bit_cast<std::uint64_t>(cell.number);
  Put32(b, static_cast<std::uint32_t>(bits));
  Put32(b, static_cast<std::uint32_t>(bits >> 32));
  return Record(kNumber, b);
}

std::string RowRecord(std::uint16_t row, std::uint16_t firstColumn, std::uint16_t endColumn) {
  std::string b;
  Put16(b, row);
  Put16(b, firstColumn);
  Put16(b, endColumn);
  Put16(b, 0x00FF);  // default height
  Put16(b, 0);
  Put16(b, 0);
  Put32(b, 0x00000100);
  return Record(kRow, b);
}

}  // namespace

std::string AppendRowToWorkbookStream(std::string_view stream,
                                      const std::vector<WorkbookCell>& row) {
  Globals g = ReadGlobals(stream);

  // The top-level substreams after the globals; bytes that follow the last
  // EOF (writers pad the stream) are carried over unread.
  std::vector<std::size_t> substreams;
  std::size_t pos = g.end;
  while (pos + 4 <= stream.size() && Get16(stream, pos) == kBof) {
    substreams.push_back(pos);
    pos = WalkSheet(stream, pos, [](const RawRecord&) {});
  }
  for (const SheetRef& sheet : g.sheets) {
    if (!std::binary_search(substreams.begin(), substreams.end(),
                            static_cast<std::size_t>(sheet.start))) {
      Unreadable("položaj lista ne kaže na začetek lista");
    }
  }
  std::size_t activeIndex = g.activeTab < g.sheets.size() ? g.activeTab : 0;
  std::size_t active = g.sheets[activeIndex].start;
  {
    RecordReader reader(stream, active);
    RawRecord bof = reader.Next();
    if (bof.body.size() < 4 || Get16(bof.body, 0) != kBiff8)
      Unreadable("list ni v obliki BIFF8");
    if (Get16(bof.body, 2) != kWorksheetKind) {
      throw WorkbookWriteError("aktivni list delovnega zvezka ni delovni list");
    }
  }

  // The active sheet: its last occupied row, from the cell records alone.
  bool hasCell = false;
  std::uint16_t lastRow = 0;
  std::size_t afterCells = 0;
  bool inCells = false;
  std::size_t afterRows = 0;
  std::vector<RawRecord> dimensions;  // one; a second one is kept right too
  std::optional<RawRecord> window2;
  std::vector<RawRecord> lookups;
  std::size_t sheetEof = 0;
  WalkSheet(
      stream, active,
      [&](const RawRecord& r) {
        if (IsCell(r.type)) {
          if (r.body.size() < 6)
            Unreadable("kratek zapis celice");
          lastRow = hasCell ? std::max(lastRow, Get16(r.body, 0)) : Get16(r.body, 0);
          hasCell = true;
          afterCells = r.End();
          inCells = true;
          return;
        }
        if (inCells && FollowsCell(r.type)) {
          afterCells = r.End();
          return;
        }
        inCells = false;
        if (r.type == kRow) {
          afterRows = r.End();
        } else if (r.type == kDimensions) {
          dimensions.push_back(r);
        } else if (r.type == kWindow2 && !window2) {
          window2 = r;
        } else if (r.type == kIndex || r.type == kDbCell) {
          lookups.push_back(r);
        }
      },
      &sheetEof);

  if (hasCell && lastRow >= kXlsMaxRows - 1) {
    throw WorkbookWriteError("list je poln: vseh " + std::to_string(kXlsMaxRows) +
                             " vrstic je zasedenih, vrstice ni mogoče dodati");
  }
  auto newRow = static_cast<std::uint16_t>(hasCell ? lastRow + 1 : 1);

  StreamEdits edits;

  // Number formats and cell styles the new cells need, reused when the
  // workbook already has them (a format found by what it shows).
  std::uint16_t nextFormat = kFirstCustomFormat;
  for (const auto& [index, code] : g.formats)
    nextFormat = std::max<std::uint16_t>(nextFormat, index + 1);
  std::string newFormats;
  std::string newXfs;
  std::vector<std::string> addedXfs;
  auto styleFor = [&](CellType type) -> std::uint16_t {
    std::uint16_t format = 0;
    if (const auto code = FormatCode(type)) {
      const std::string meaning = workbook::FormatMeaning(*code);
      auto found = std::find_if(g.formats.begin(), g.formats.end(), [&](const auto& f) {
        return !f.second.empty() && workbook::FormatMeaning(f.second) == meaning;
      });
      if (found != g.formats.end()) {
        format = found->first;
      } else {
        format = nextFormat++;
        g.formats.emplace_back(format, std::string(*code));
        newFormats += Record(kFormat, FormatBody(format, *code));
      }
    }
    std::string body = XfBody({.font = 0, .format = format});
    for (std::size_t i = 0; i < g.xfs.size(); ++i) {
      if (g.xfs[i] == body)
        return static_cast<std::uint16_t>(i);
    }
    for (std::size_t i = 0; i < addedXfs.size(); ++i) {
      if (addedXfs[i] == body)
        return static_cast<std::uint16_t>(g.xfs.size() + i);
    }
    if (g.xfs.size() + addedXfs.size() >= kMaxXfs) {
      throw WorkbookWriteError("delovni zvezek ima največje število slogov celic");
    }
    addedXfs.push_back(body);
    newXfs += Record(kXf, body);
    return static_cast<std::uint16_t>(g.xfs.size() + addedXfs.size() - 1);
  };

  // Texts go to the shared string table (a cell's text up to 32,767
  // characters, as in the desktop program's own files).
  const std::vector<StringPlace> oldPlaces =
      g.sst.empty() ? std::vector<StringPlace>{} : ReadSstPlaces(g.sst);
  const bool hadSst = !g.sst.empty();
  std::string freshSst;  // the body of a new SST record, when there was none
  if (!hadSst) {
    Put32(freshSst, 0);
    Put32(freshSst, 0);
  }
  std::optional<SstWriter> sstWriter;
  std::vector<StringPlace> newPlaces;

  std::string cells;
  int firstColumn = kMaxColumns;
  int endColumn = 0;
  std::vector<const WorkbookCell*> sorted;
  for (const WorkbookCell& cell : row)
    sorted.push_back(&cell);
  std::stable_sort(sorted.begin(), sorted.end(), [](const WorkbookCell* a, const WorkbookCell* b) {
    return a->column < b->column;
  });
  for (const WorkbookCell* cell : sorted) {
    if (cell->column < 1 || cell->column > kMaxColumns) {
      throw WorkbookWriteError("stolpec " + std::to_string(cell->column) + " je zunaj lista");
    }
    std::optional<std::uint32_t> sstIndex;
    if (cell->type == CellType::Text) {
      if (cell->text.empty())
        continue;
      const BiffText text = ToBiffText(cell->text);
      if (text.units.size() > kMaxText) {
        throw WorkbookWriteError("besedilo v stolpcu " + std::to_string(cell->column) +
                                 " je predolgo za celico .xls");
      }
      if (!sstWriter) {
        sstWriter.emplace(hadSst ? std::string(g.sst.back().body) : freshSst,
                          hadSst ? g.sst.size() - 1 : 0);
      }
      sstIndex = static_cast<std::uint32_t>(oldPlaces.size() + newPlaces.size());
      newPlaces.push_back(sstWriter->Add(text));
    }
    std::uint16_t xf = styleFor(cell->type);
    cells += CellRecord(newRow, *cell, xf, sstIndex);
    firstColumn = std::min(firstColumn, cell->column - 1);
    endColumn = std::max(endColumn, cell->column);
  }
  if (cells.empty())
    return std::string(stream);

  if (!newFormats.empty())
    edits.Insert(g.formatsEnd ? g.formatsEnd : g.firstXf, newFormats);
  if (!newXfs.empty())
    edits.Insert(g.xfsEnd, newXfs);

  // The new row's ROW record: widened when the sheet has one, else added.
  bool rowFound = false;
  WalkSheet(stream, active, [&](const RawRecord& r) {
    if (r.type != kRow || r.body.size() < 6 || Get16(r.body, 0) != newRow || rowFound)
      return;
    rowFound = true;
    std::string patched = Record(kRow, r.body);
    std::uint16_t first = Get16(r.body, 2);
    std::uint16_t end = Get16(r.body, 4);
    if (first >= end) {
      first = static_cast<std::uint16_t>(firstColumn);
      end = static_cast<std::uint16_t>(endColumn);
    }
    Set16(patched, 6, std::min<std::uint16_t>(first, static_cast<std::uint16_t>(firstColumn)));
    Set16(patched, 8, std::max<std::uint16_t>(end, static_cast<std::uint16_t>(endColumn)));
    edits.Replace(r, patched);
  });
  if (!rowFound) {
    cells.insert(0, RowRecord(newRow, static_cast<std::uint16_t>(firstColumn),
                              static_cast<std::uint16_t>(endColumn)));
  }

  std::size_t insertAt = hasCell               ? afterCells
                         : afterRows           ? afterRows
                         : !dimensions.empty() ? dimensions.front().End()
                         : window2             ? window2->pos
                                               : sheetEof;
  edits.Insert(insertAt, cells);

  // Every DIMENSIONS record of the sheet takes in the new row: readers
  // believe the last one they see.
  for (const RawRecord& dimension : dimensions) {
    if (dimension.body.size() < 14)
      continue;
    std::string patched = Record(kDimensions, dimension.body);
    std::uint32_t rowFirst = Get32(dimension.body, 0);
    std::uint32_t rowEnd = Get32(dimension.body, 4);
    std::uint16_t colFirst = Get16(dimension.body, 8);
    std::uint16_t colEnd = Get16(dimension.body, 10);
    if (rowFirst >= rowEnd || colFirst >= colEnd) {
      rowFirst = newRow;
      rowEnd = newRow + 1u;
      colFirst = static_cast<std::uint16_t>(firstColumn);
      colEnd = static_cast<std::uint16_t>(endColumn);
    }
    Set32(patched, 4, std::min(rowFirst, static_cast<std::uint32_t>(newRow)));
    Set32(patched, 8, std::max(rowEnd, newRow + 1u));
    Set16(patched, 12, std::min(colFirst, static_cast<std::uint16_t>(firstColumn)));
    Set16(patched, 14, std::max(colEnd, static_cast<std::uint16_t>(endColumn)));
    edits.Replace(dimension, patched);
  }
  // The active sheet's INDEX and DBCELL records point into a cell table that
  // now has a new block; they are optional lookups, so they go.
  for (const RawRecord& r : lookups)
    edits.Drop(r);

  // Formulas over the data now show stale results: every worksheet is
  // marked as not calculated (UNCALCED), so the desktop program calculates
  // it again when it opens the file.
  for (std::size_t start : substreams) {
    RecordReader reader(stream, start);
    const RawRecord bof = reader.Next();
    if (bof.body.size() < 4 || Get16(bof.body, 2) != kWorksheetKind)
      continue;
    bool uncalced = false;
    WalkSheet(stream, start,
              [&](const RawRecord& r) { uncalced = uncalced || r.type == kUncalced; });
    if (!uncalced)
      edits.Insert(bof.End(), Record(kUncalced, std::string(2, '\0')));
  }

  // The shared string table with the new strings, and its EXTSST, whose
  // positions are filled in once the edits are placed.
  const std::size_t stringCount = oldPlaces.size() + newPlaces.size();
  std::size_t extSstOffset = 0;             // in the edit that holds it
  std::vector<std::size_t> newRecordSizes;  // bodies of the last and the added records
  if (sstWriter || hadSst) {
    std::string records;
    if (sstWriter) {
      const auto& bodies = sstWriter->Bodies();
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        newRecordSizes.push_back(bodies[i].size());
        const std::uint16_t type = i > 0 ? kContinue : hadSst ? g.sst.back().type : kSst;
        records += Record(type, bodies[i]);
      }
    }
    const std::size_t totalNew = newPlaces.size();
    if (hadSst) {
      // The counts in the SST record: its own strings as they are, plus ours.
      const RawRecord& head = g.sst.front();
      std::string counted = Record(kSst, head.body);
      if (sstWriter && g.sst.size() == 1)
        counted = records;
      Set32(counted, 4, Get32(head.body, 0) + static_cast<std::uint32_t>(totalNew));
      Set32(counted, 8, static_cast<std::uint32_t>(stringCount));
      if (g.sst.size() == 1 && sstWriter) {
        edits.Replace(head, counted);
      } else {
        edits.Replace(head, counted.substr(0, head.End() - head.pos));
        if (sstWriter)
          edits.Replace(g.sst.back(), records);
      }
      // A new EXTSST: the old one's positions may be anything (past the
      // end of the stream, say), and the table has more strings now.
      const std::string placeholder(ExtSstSize(stringCount), '\0');
      if (g.extSst) {
        edits.Replace(*g.extSst, placeholder, true);
      } else {
        edits.InsertLater(g.sst.back().End(), placeholder);
      }
    } else {
      // A new table (with its EXTSST) goes before the globals' EOF.
      std::string counted = records;
      Set32(counted, 4, static_cast<std::uint32_t>(totalNew));
      Set32(counted, 8, static_cast<std::uint32_t>(totalNew));
      extSstOffset = counted.size();
      counted += std::string(ExtSstSize(stringCount), '\0');
      counted += Record(kEof, g.eof.body);
      edits.Replace(g.eof, counted, true);
    }
  }

  edits.Sort();

  if (sstWriter || hadSst) {
    // Where each record of the table starts now.
    std::vector<std::size_t> recordStarts;
    if (hadSst) {
      for (const RawRecord& r : g.sst)
        recordStarts.push_back(edits.Moved(static_cast<std::uint32_t>(r.pos)));
    } else {
      recordStarts.push_back(edits.Moved(static_cast<std::uint32_t>(g.eof.pos)));
    }
    for (std::size_t i = 1; i < newRecordSizes.size(); ++i)
      recordStarts.push_back(recordStarts.back() + 4 + newRecordSizes[i - 1]);
    const auto where = [&](std::size_t i) {
      const StringPlace& place =
          i < oldPlaces.size() ? oldPlaces[i] : newPlaces[i - oldPlaces.size()];
      return std::pair<std::size_t, std::size_t>{recordStarts.at(place.record) + 4 + place.offset,
                                                 4 + place.offset};
    };
    const std::string extSst = ExtSstRecord(stringCount, where);
    for (Edit& e : edits.All()) {
      if (e.filledLater) {
        e.bytes.replace(extSstOffset, extSst.size(), extSst);
      }
    }
  }

  // Stream positions stored in records outside the edited regions.
  std::vector<Edit> patches;
  for (const SheetRef& sheet : g.sheets) {
    std::string patched = Record(kBoundSheet, sheet.record.body);
    Set32(patched, 4, edits.Moved(sheet.start));
    patches.push_back({sheet.record.pos, sheet.record.End() - sheet.record.pos, patched});
  }
  for (std::size_t start : substreams) {
    if (start == active)
      continue;
    WalkSheet(stream, start, [&](const RawRecord& r) {
      if (r.type != kIndex || r.body.size() < 16)
        return;
      std::string patched = Record(kIndex, r.body);
      if (std::uint32_t defColWidth = Get32(r.body, 12))
        Set32(patched, 16, edits.Moved(defColWidth));
      for (std::size_t at = 16; at + 4 <= r.body.size(); at += 4) {
        Set32(patched, 4 + at, edits.Moved(Get32(r.body, at)));
      }
      patches.push_back({r.pos, r.End() - r.pos, patched});
    });
  }
  for (Edit& patch : patches)
    edits.All().push_back(std::move(patch));
  edits.Sort();
  return edits.Apply(stream);
}

std::string NewWorkbookStream(const HeaderRow& header) {
  std::string globals;
  std::string bof;
  Put16(bof, kBiff8);
  Put16(bof, kGlobalsKind);
  Put16(bof, 0x0DBB);
  Put16(bof, 0x07CC);
  Put32(bof, 0);
  Put32(bof, 0x06);
  globals += Record(kBof, bof);
  std::string codePage;
  Put16(codePage, 1200);  // UTF-16
  globals += Record(kCodePage, codePage);
  std::string window1;
  for (std::uint16_t v : {0, 0, 0x4000, 0x2000, 0x0038, 0, 0, 1, 0x0258})
    Put16(window1, v);
  globals += Record(kWindow1, window1);
  std::string dateMode;
  Put16(dateMode, 0);  // dates count from 1900
  globals += Record(kDateMode, dateMode);
  for (int i = 0; i < 4; ++i)
    globals += Record(kFont, FontBody(false));
  globals += Record(kFont, FontBody(true));  // index 5: font 4 does not exist in BIFF
  constexpr std::uint16_t kBoldFont = 5;
  for (int i = 0; i < 15; ++i)
    globals += Record(kXf, XfBody({.style = true}));
  globals += Record(kXf, XfBody({}));  // 15: the default cell style
  constexpr std::uint16_t kStyled = 16, kStyledRight = 17, kRight = 18;
  globals += Record(kXf, XfBody({.font = kBoldFont, .borders = true, .fill = true}));
  globals +=
      Record(kXf, XfBody({.font = kBoldFont, .horizontal = 3, .borders = true, .fill = true}));
  globals += Record(kXf, XfBody({.horizontal = 3}));
  std::string style;
  Put16(style, 0x8000);  // built-in style on XF 0: Normal
  style += '\0';
  style += '\xFF';
  globals += Record(kStyle, style);
  std::size_t boundSheetAt = globals.size();
  std::string boundSheet;
  Put32(boundSheet, 0);  // set below
  boundSheet += '\0';    // visible
  boundSheet += '\0';    // worksheet
  boundSheet += ShortText("vaga");
  globals += Record(kBoundSheet, boundSheet);

  // The header's texts in the shared string table, with its EXTSST.
  std::string counts;
  Put32(counts, 0);
  Put32(counts, 0);
  SstWriter sst(counts, 0);
  std::vector<StringPlace> places;
  std::vector<std::uint32_t> headerStrings(header.cells.size(), 0);
  for (std::size_t i = 0; i < header.cells.size(); ++i) {
    const HeaderCell& cell = header.cells[i];
    if (cell.text.empty() || cell.column < 1 || cell.column > kMaxColumns)
      continue;
    BiffText text = ToBiffText(cell.text);
    if (text.units.size() > kMaxText)
      text.units.resize(kMaxText);
    headerStrings[i] = static_cast<std::uint32_t>(places.size());
    places.push_back(sst.Add(text));
  }
  std::vector<std::size_t> recordStarts;
  for (std::size_t i = 0; i < sst.Bodies().size(); ++i) {
    std::string body = sst.Bodies()[i];
    if (i == 0) {
      Set32(body, 0, static_cast<std::uint32_t>(places.size()));
      Set32(body, 4, static_cast<std::uint32_t>(places.size()));
    }
    recordStarts.push_back(globals.size());
    globals += Record(i == 0 ? kSst : kContinue, body);
  }
  globals += ExtSstRecord(places.size(), [&](std::size_t i) {
    return std::pair<std::size_t, std::size_t>{
        recordStarts[places[i].record] + 4 + places[i].offset, 4 + places[i].offset};
  });
  globals += Record(kEof, {});

  std::string sheet;
  std::string sheetBof = bof;
  Set16(sheetBof, 2, kWorksheetKind);
  sheet += Record(kBof, sheetBof);
  std::string defColWidth;
  Put16(defColWidth, 8);
  sheet += Record(kDefColWidth, defColWidth);
  for (int column : header.wideColumns) {
    if (column < 1 || column > kMaxColumns)
      continue;
    std::string info;
    Put16(info, static_cast<std::uint16_t>(column - 1));
    Put16(info, static_cast<std::uint16_t>(column - 1));
    Put16(info, 20 * 256);
    Put16(info, 15);
    Put16(info, 0x0002);  // width set by the user
    Put16(info, 0);
    sheet += Record(kColInfo, info);
  }
  std::string cells;
  int firstColumn = kMaxColumns;
  int endColumn = 0;
  std::vector<std::size_t> ordered(header.cells.size());
  for (std::size_t i = 0; i < ordered.size(); ++i)
    ordered[i] = i;
  std::stable_sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
    return header.cells[a].column < header.cells[b].column;
  });
  for (const std::size_t index : ordered) {
    const HeaderCell& cell = header.cells[index];
    if (cell.column < 1 || cell.column > kMaxColumns)
      continue;
    std::uint16_t xf = cell.styled ? (cell.rightAligned ? kStyledRight : kStyled)
                                   : (cell.rightAligned ? kRight : 15);
    if (cell.text.empty() && xf == 15)
      continue;
    std::string b;
    Put16(b, 0);
    Put16(b, static_cast<std::uint16_t>(cell.column - 1));
    Put16(b, xf);
    if (cell.text.empty()) {
      cells += Record(kBlank, b);
    } else {
      Put32(b, headerStrings[index]);
      cells += Record(kLabelSst, b);
    }
    firstColumn = std::min(firstColumn, cell.column - 1);
    endColumn = std::max(endColumn, cell.column);
  }
  std::string dims;
  Put32(dims, 0);
  Put32(dims, cells.empty() ? 0 : 1);
  Put16(dims, static_cast<std::uint16_t>(cells.empty() ? 0 : firstColumn));
  Put16(dims, static_cast<std::uint16_t>(endColumn));
  Put16(dims, 0);
  sheet += Record(kDimensions, dims);
  if (!cells.empty()) {
    sheet += RowRecord(0, static_cast<std::uint16_t>(firstColumn),
                       static_cast<std::uint16_t>(endColumn));
    sheet += cells;
  }
  std::string window2;
  Put16(window2, 0x06B6);  // grid, headers, zeros, outline symbols, selected, shown
  Put16(window2, 0);
  Put16(window2, 0);
  Put32(window2, 64);
  Put16(window2, 0);
  Put16(window2, 0);
  Put32(window2, 0);
  sheet += Record(kWindow2, window2);
  sheet += Record(kEof, {});

  Set32(globals, boundSheetAt + 4, static_cast<std::uint32_t>(globals.size()));
  return globals + sheet;
}

}  // namespace quorin
