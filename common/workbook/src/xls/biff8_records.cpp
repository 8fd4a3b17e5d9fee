/*
 * Builds and parses the little-endian records of a BIFF8 stream, and reads the workbook globals
 * substream. Put16 and Put32 append fields to a growing body, which Record then prefixes with its
 * type and length. The body builders for fonts, formats and cell styles return no header, so their
 * result still has to go through Record. ReadGlobals walks the records from offset 0 to the first
 * EOF and keeps record bodies as views, so the stream must outlive the Globals it returns.
 */
#include "xls/biff8_records.h"

namespace quorin::biff8 {

// Being noreturn, it lets a caller's switch case or check end here without a break or return.
[[noreturn]] void Unreadable(const std::string& why) {
  throw WorkbookReadError("delovni zvezek .xls ni berljiv: " + why);
}

// There is no bounds check: the caller ensures that pos + 1 lies inside `s`. The casts to unsigned
// char stop bytes from 0x80 up from being sign-extended into the other half.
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

// Overwrites in place, so the size and all offsets already worked out stay valid; both bytes must
// exist.
void Set16(std::string& s, std::size_t pos, std::uint16_t v) {
  s[pos] = static_cast<char>(v & 0xFF);
  s[pos + 1] = static_cast<char>(v >> 8);
}

void Set32(std::string& s, std::size_t pos, std::uint32_t v) {
  Set16(s, pos, static_cast<std::uint16_t>(v & 0xFFFF));
  Set16(s, pos + 2, static_cast<std::uint16_t>(v >> 16));
}

// The length field has 16 bits and nothing is split into CONTINUE records here, so the caller
// keeps bodies within the record limit.
std::string Record(std::uint16_t type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  Put16(out, type);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  out += body;
  return out;
}

BiffText ToBiffText(std::string_view utf8) {
  BiffText text;
  text.units = Utf8ToUtf16(utf8);
  // A single unit above 0xFF widens the whole text: "é" (0xE9) stays 8-bit, "č" (0x10D) does not.
  text.wide =
      std::any_of(text.units.begin(), text.units.end(), [](char16_t c) { return c > 0xFF; });
  return text;
}

// Writes the width flag and the characters but no count; the caller puts that in front, in one
// byte or two.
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
  // The count is a single byte, so longer texts are cut to what it can express.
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
  // Two bytes of count and one of flags must be there before they are read.
  if (pos + 3 > body.size())
    return std::nullopt;
  std::size_t count = Get16(body, pos);
  unsigned flags = static_cast<unsigned char>(body[pos + 2]);
  if (flags & 0x0C)
    return std::nullopt;  // rich or phonetic text: not one of ours
  std::size_t width = (flags & 1) ? 2 : 1;
  // The count is in characters, not bytes: 10 wide characters need 3 + 20 bytes from `pos`.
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

std::string XfBody(const XfFields& xf) {
  std::string b;
  Put16(b, xf.font);
  Put16(b, xf.format);
  // Locked; a style XF has parent 0xFFF, a cell XF the Normal style (XF 0).
  Put16(b, xf.style ? 0xFFF5 : 0x0001);
  std::uint32_t align = xf.horizontal | (2u << 4);  // bottom vertical alignment
  // Bits 26 to 30 mark the attribute groups a cell XF sets itself instead of taking them from its
  // parent style: number format, font, alignment, borders, fill.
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
  // The fill's foreground colour takes the low seven bits and its background the next seven: with
  // a fill, 0x16 + (65 << 7) = 0x2096.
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
  // A formula's text result, for instance, is in the STRING record right after it, so nothing may
  // be inserted between the two.
  return type == kString || type == kArray || type == kShrFmla || type == kTable ||
         type == kContinue;
}

Globals ReadGlobals(std::string_view stream) {
  Globals g;
  RecordReader reader(stream, 0);
  RawRecord bof = reader.Next();
  // The size test comes before both Get16 calls, which would otherwise read past a short body.
  if (bof.type != kBof || bof.body.size() < 4 || Get16(bof.body, 0) != kBiff8 ||
      Get16(bof.body, 2) != kGlobalsKind) {
    throw WorkbookReadError("datoteka ni delovni zvezek Excel 97-2003 (BIFF8)");
  }
  bool window1Seen = false;
  bool inSst = false;
  for (;;) {
    RawRecord r = reader.Next();
    // Only CONTINUE records directly after the SST extend it; those after other records fall
    // through to the default case.
    if (inSst && r.type == kContinue) {
      g.sst.push_back(r);
      continue;
    }
    inSst = false;
    switch (r.type) {
      case kSst:
        if (!g.sst.empty())
          Unreadable("dve tabeli skupnih besedil (SST)");
        // ReadSstPlaces starts at offset 8, after the two counts, and its unsigned remainder would
        // wrap on a shorter body.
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
        // Only the first WINDOW1 sets the active tab; if it is too short, the tab stays 0 and
        // later ones are still ignored.
        if (!window1Seen && r.body.size() >= 12)
          g.activeTab = Get16(r.body, 10);
        window1Seen = true;
        break;
      case kFormat:
        if (r.body.size() < 2)
          Unreadable("kratek zapis FORMAT");
        // A format whose code is not plain ASCII is still listed by its index, with an empty code.
        g.formats.emplace_back(Get16(r.body, 0), AsciiTextAt(r.body, 2).value_or(std::string()));
        g.formatsEnd = r.End();
        break;
      case kXf:
        // XfBody writes this same size: three 16-bit fields, three of 32 bits and one of 16.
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
        // The first four bytes are the stream offset of the sheet's BOF; the record is kept along
        // with it.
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

}  // namespace quorin::biff8
