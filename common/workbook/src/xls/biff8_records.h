// BIFF8 records as the .xls append reads and writes them: the record types,
// little-endian fields, texts, the bodies of fonts, formats and cell styles,
// a reader over a stream's records, the edits an append makes to a stream,
// and the workbook globals it needs. Plain functions and one-call objects.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cells/number_format.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"

namespace quorin::biff8 {

// Record types.
inline constexpr std::uint16_t kBof = 0x0809;

inline constexpr std::uint16_t kEof = 0x000A;

inline constexpr std::uint16_t kFilePass = 0x002F;

inline constexpr std::uint16_t kCodePage = 0x0042;

inline constexpr std::uint16_t kDateMode = 0x0022;

inline constexpr std::uint16_t kWindow1 = 0x003D;

inline constexpr std::uint16_t kFont = 0x0031;

inline constexpr std::uint16_t kFormat = 0x041E;

inline constexpr std::uint16_t kXf = 0x00E0;

inline constexpr std::uint16_t kStyle = 0x0293;

inline constexpr std::uint16_t kBoundSheet = 0x0085;

inline constexpr std::uint16_t kSst = 0x00FC;

inline constexpr std::uint16_t kExtSst = 0x00FF;

inline constexpr std::uint16_t kUncalced = 0x005E;

inline constexpr std::uint16_t kIndex = 0x020B;

inline constexpr std::uint16_t kDbCell = 0x00D7;

inline constexpr std::uint16_t kDimensions = 0x0200;

inline constexpr std::uint16_t kRow = 0x0208;

inline constexpr std::uint16_t kDefColWidth = 0x0055;

inline constexpr std::uint16_t kColInfo = 0x007D;

inline constexpr std::uint16_t kWindow2 = 0x023E;

inline constexpr std::uint16_t kBlank = 0x0201;

inline constexpr std::uint16_t kMulBlank = 0x00BE;

inline constexpr std::uint16_t kRk = 0x027E;

inline constexpr std::uint16_t kMulRk = 0x00BD;

inline constexpr std::uint16_t kNumber = 0x0203;

inline constexpr std::uint16_t kLabelSst = 0x00FD;

inline constexpr std::uint16_t kLabel = 0x0204;

inline constexpr std::uint16_t kRString = 0x00D6;

inline constexpr std::uint16_t kFormula = 0x0006;

inline constexpr std::uint16_t kBoolErr = 0x0205;

inline constexpr std::uint16_t kString = 0x0207;

inline constexpr std::uint16_t kArray = 0x0221;

inline constexpr std::uint16_t kShrFmla = 0x04BC;

inline constexpr std::uint16_t kTable = 0x0236;

inline constexpr std::uint16_t kContinue = 0x003C;

inline constexpr std::uint16_t kBiff8 = 0x0600;

inline constexpr std::uint16_t kGlobalsKind = 0x0005;

inline constexpr std::uint16_t kWorksheetKind = 0x0010;

inline constexpr std::size_t kMaxRecordBody = 8224;

inline constexpr std::size_t kMaxXfs = 4050;

inline constexpr std::size_t kMaxText = 32767;  // characters of a cell's text

inline constexpr std::uint16_t kFirstCustomFormat = 164;

inline constexpr int kMaxColumns = 256;

inline constexpr std::uint8_t kSilver = 0x16;  // default palette: RGB 192, 192, 192

inline constexpr std::uint8_t kBlack = 0x08;

[[noreturn]] void Unreadable(const std::string& why);

std::uint16_t Get16(std::string_view s, std::size_t pos);

std::uint32_t Get32(std::string_view s, std::size_t pos);

void Put16(std::string& s, std::uint16_t v);

void Put32(std::string& s, std::uint32_t v);

void Set16(std::string& s, std::size_t pos, std::uint16_t v);

void Set32(std::string& s, std::size_t pos, std::uint32_t v);

std::string Record(std::uint16_t type, std::string_view body);

// A text as BIFF8 stores it: 8-bit when every character is below 256,
// UTF-16LE otherwise. Invalid UTF-8 is repaired rather than refused, so a
// stray byte from the scale never costs the record.
struct BiffText {
  bool wide = false;
  std::u16string units;
};

BiffText ToBiffText(std::string_view utf8);

void PutTextChars(std::string& out, const BiffText& text);

std::string ShortText(std::string_view utf8);

std::string LongText(const BiffText& text);

// An XLUnicodeString at `pos` of a record body, when it is plain ASCII.
std::optional<std::string> AsciiTextAt(std::string_view body, std::size_t pos);

// The 20-byte XF record body.
struct XfFields {
  std::uint16_t font = 0;
  std::uint16_t format = 0;
  bool style = false;
  std::uint8_t horizontal = 0;  // 0 general, 3 right
  bool borders = false;         // thin black top and bottom
  bool fill = false;            // solid silver
};

std::string XfBody(const XfFields& xf);

std::string FontBody(bool bold);

std::string FormatBody(std::uint16_t index, std::string_view code);

std::optional<std::string_view> FormatCode(CellType type);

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

bool IsCell(std::uint16_t type);

// Records that belong to the cell record before them.
bool FollowsCell(std::uint16_t type);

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

Globals ReadGlobals(std::string_view stream);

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

}  // namespace quorin::biff8
