// The full rewrite of an .xlsx workbook with a new row: styles.xml with the
// date styles the row needs, the active sheet copied with the row (scanned in
// parallel when it is big, most of its deflated blocks kept as they are,
// else in one pass) into pieces that leave it ready for in-place appends,
// and the defined names, tables and filters that grow with it. Plain
// functions over the one call's archive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/file_system.h"
#include "xlsx/sheet_parts.h"
#include "zip/deflate_blocks.h"

namespace quorin::xlsx {

// The full rewrite: the file copied with the row and what grows with it,
// through libzip; the sheet is not prepared for in-place appends.
// `rows`, when given, gets the sheet's rows as the rewrite found and left
// them (both functions).
struct SheetRows;
void Rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
             const std::vector<WorkbookCell>& row, SheetRows* rows = nullptr);

// The full rewrite in the one pass over the sheet that also prepares the
// next in-place append: the sheet written last with its flush point after
// the new row, its dimension in a slot of its own and the in-place note
// (package_rewrite.h). False, with nothing written, when the file's zip
// is not one that pass can write (zip64, an odd directory): then Rewrite.
bool RewriteForInPlace(FileSystem& files, const std::filesystem::path& source,
                       const std::filesystem::path& target, const std::vector<WorkbookCell>& row,
                       SheetRows* rows = nullptr);

// The sheet's last occupied row before the append and the new row's; the
// first row of the padding left out, 0 for none.
struct SheetRows {
  std::int64_t lastRow = 0;
  std::int64_t newRow = 0;
  std::int64_t paddingFrom = 0;
};

// The new sheet part as the rewrite leaves it, in pieces that follow each
// other in the entry, each a deflate stream of its own: everything before
// the dimension, the rows up to the end of the new one, and the rest from
// </sheetData> on (small: the in-place append deflates it again). The
// dimension goes between the first two, written by the caller.
struct SheetOut {
  SheetRows rows;
  std::string prefix;         // of the sheet's namespace
  std::string dimensionName;  // with its prefix; empty when the sheet has none
  std::string dimensionRef;   // grown to take in the new row
  workbook::DeflatedPart* head = nullptr;
  workbook::DeflatedPart* mid = nullptr;  // after the dimension, before the body, if any
  // After `mid`: blocks of the source's sheet kept as they are
  // (RewriteSheetKeepingBlocks); `body` then continues their stream.
  std::optional<workbook::BlockRun> kept;
  workbook::DeflatedPart* body = nullptr;
  workbook::DeflatedPart* tail = nullptr;
};

// The largest end of a sheet (after its rows) that an in-place append
// compresses again each time; a sheet with more gets the full rewrite.
inline constexpr std::uint64_t kMaxInPlaceTail = std::uint64_t{4} << 20;

// The note beside the flush point: the last row and the sheet's prefix.
std::string InPlaceNote(std::int64_t lastRow, std::string_view prefix);

// <dimension ref="..."/> with room for the largest range ("A1:XFD1048576"
// from any first cell): blanks before "/>", at least 48 of them, which an
// in-place append turns into spaces or tabs so that the slot keeps its
// CRC-32 (zip_tail.h). Empty when `ref` does not fit.
std::string DimensionSlot(std::string_view name, std::string_view ref);

// Styles for the date and time cells, reused when the file has them; the
// new styles part in `stylesOut` when it had to change.
StyleIndexes RewriteStyles(workbook::ZipArchive& zip, const std::filesystem::path& target,
                           const SheetParts& parts, const std::vector<WorkbookCell>& row,
                           std::optional<workbook::DeflatedPart>& stylesOut);

// The sheet part copied with the new row into pieces kept in `keep`: by
// several parsers at once when it is big (RewriteSheetInParallel, nothing
// when it cannot be scanned so), else in one pass.
SheetOut RewriteSheet(workbook::ZipArchive& zip, const std::filesystem::path& target,
                      const std::string& sheetPart, const std::vector<WorkbookCell>& row,
                      const StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep);

// A big sheet: its rows are checked by several parsers at once, then the
// part is copied with the new row. Nothing, with nothing kept, when the
// part cannot be scanned so.
std::optional<SheetOut> RewriteSheetInParallel(
    workbook::ZipArchive& zip, const std::filesystem::path& target, const std::string& sheetPart,
    zip_uint64_t sheetIndex, std::uint64_t size, const std::vector<WorkbookCell>& row,
    const StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep);

// A big sheet deflated in the source: its rows are checked by several
// parsers at once while it is inflated, and most of its deflated data is
// kept as it is (deflate_blocks.h): only what lies before the first block
// end 32 KiB past the dimension, and after the last block end before the
// end of the rows, is compressed again. Nothing, with nothing kept, when
// the sheet or its blocks do not allow it (then RewriteSheet).
std::optional<SheetOut> RewriteSheetKeepingBlocks(
    FileSystem& files, const std::filesystem::path& source, const std::filesystem::path& target,
    const std::string& sheetPart, const std::vector<WorkbookCell>& row, const StyleIndexes& styles,
    std::deque<workbook::DeflatedPart>& keep);

// The range of the grown dimension: from the first cell of `oldRef` to the
// new row, over the old range's and the row's columns.
std::string DimensionRef(std::string_view oldRef, const std::vector<WorkbookCell>& row,
                         std::int64_t newRow);

// The sheet, in one pass: what expat has parsed is deflated at once, with
// the new row put in before </sheetData>.
SheetOut RewriteSheetInOnePass(workbook::ZipArchive& zip, const std::filesystem::path& target,
                               const std::string& sheetPart, zip_uint64_t sheetIndex,
                               std::uint64_t size, const std::vector<WorkbookCell>& row,
                               const StyleIndexes& styles,
                               std::deque<workbook::DeflatedPart>& keep);

// The copy of the one pass: the bytes received and not yet written are
// held until the scanner has seen past them; the old dimension is left
// out (the head ends there), the new row goes in at the end of the rows
// (the body ends there), and the sheet's filter grows with it.
class OnePassCopy {
 public:
  OnePassCopy(const SheetScanner& sheet, const std::vector<WorkbookCell>& row,
              const StyleIndexes& styles, workbook::DeflatedPart& head,
              workbook::BackgroundDeflate& body, workbook::DeflatedPart& tail)
      : sheet_(sheet), row_(row), styles_(styles), head_(head), body_(body), tail_(tail) {}

  void Receive(const char* data, std::size_t size) { hold_.append(data, size); }
  std::uint64_t Received() const { return holdStart_ + hold_.size(); }
  bool RowDone() const { return rowDone_; }
  std::int64_t NewRow() const { return newRow_; }

  // Writes what lies before `watermark`, with the edits that are due.
  void Advance(std::uint64_t watermark) {
    const std::uint64_t received = Received();
    if (!dimensionDone_ && sheet_.sawDimension &&
        sheet_.dimensionOffset + sheet_.dimensionLength <= received) {
      WriteUpTo(sheet_.dimensionOffset);
      SkipUpTo(sheet_.dimensionOffset + sheet_.dimensionLength);
      if (piece_ == Piece::Head) {
        piece_ = Piece::Body;
      }
      dimensionDone_ = true;
    }
    if (!rowDone_ && sheet_.sheetDataClosed) {
      PutRow(received);
    }
    // The sheet's filter comes after the rows: the new row is known by then.
    if (rowDone_ && !autoFilterDone_ && sheet_.sawAutoFilter &&
        sheet_.autoFilterOffset + sheet_.autoFilterLength <= received) {
      WriteUpTo(sheet_.autoFilterOffset);
      std::string tag = hold_.substr(0, static_cast<std::size_t>(sheet_.autoFilterLength));
      SkipUpTo(sheet_.autoFilterOffset + sheet_.autoFilterLength);
      if (const auto grown = GrownArea(sheet_.autoFilterRef, sheet_.lastRow, newRow_)) {
        tag = workbook::SetTagAttribute(tag, "ref", "", *grown);
      }
      Write(tag.data(), tag.size());
      autoFilterDone_ = true;
    }
    // Rows that may be padding are held until the run is settled (at
    // most the run: padding is left out, PutRow).
    const std::uint64_t upTo = std::min({watermark, received, sheet_.MaybePaddingFrom()});
    if (upTo > holdStart_) {
      WriteUpTo(upTo);
    }
  }

 private:
  enum class Piece { Head, Body, Tail };

  void PutRow(std::uint64_t received) {
    const std::uint64_t at = sheet_.sheetDataEmpty ? sheet_.sheetDataOffset : sheet_.sheetDataEnd;
    const std::uint64_t length = sheet_.sheetDataEmpty ? sheet_.sheetDataLength : 0;
    if (at + length > received) {
      return;
    }
    newRow_ = std::max<std::int64_t>(sheet_.lastRow, 1) + 1;
    if (newRow_ > workbook::kMaxSheetRows) {
      throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                               " vrstic)");
    }
    std::string insert = RowXml(newRow_, row_, styles_, sheet_.prefix);
    std::string close;
    if (sheet_.sheetDataEmpty) {
      const std::string name = Prefixed(sheet_.prefix, "sheetData");
      insert = "<" + name + ">" + insert;
      close = "</" + name + ">";
    }
    WriteUpTo(sheet_.padding ? sheet_.runOffset : at);
    SkipUpTo(at + length);
    Write(insert.data(), insert.size());
    piece_ = Piece::Tail;  // the flush point: the end of the new row
    Write(close.data(), close.size());
    rowDone_ = true;
  }
  void Write(const char* data, std::size_t size) {
    switch (piece_) {
      case Piece::Head:
        head_.Write(data, size);
        break;
      case Piece::Body:
        body_.Write(data, size);
        break;
      case Piece::Tail:
        tail_.Write(data, size);
        break;
    }
  }
  void WriteUpTo(std::uint64_t offset) {
    const auto count = static_cast<std::size_t>(offset - holdStart_);
    Write(hold_.data(), count);
    hold_.erase(0, count);
    holdStart_ = offset;
  }
  void SkipUpTo(std::uint64_t offset) {
    hold_.erase(0, static_cast<std::size_t>(offset - holdStart_));
    holdStart_ = offset;
  }

  const SheetScanner& sheet_;
  const std::vector<WorkbookCell>& row_;
  const StyleIndexes& styles_;
  workbook::DeflatedPart& head_;
  workbook::BackgroundDeflate& body_;
  workbook::DeflatedPart& tail_;
  std::string hold_;             // bytes received and not yet written
  std::uint64_t holdStart_ = 0;  // offset of hold_[0] in the part
  Piece piece_ = Piece::Head;
  bool dimensionDone_ = false, rowDone_ = false, autoFilterDone_ = false;
  std::int64_t newRow_ = 0;
};

// After the row went into `sheetPart` (whose last occupied row was
// `lastRow`, the new one `newRow`): the ranges that end at the last row
// grow by the new row, as they do when a person types below them (the
// sheet's tables and their filters, defined names over the sheet), and
// workbook.xml asks for a full calculation on the next load, so that
// totals over the data are not shown with their old cached results.
// Parts that need no change stay as they are. The names of the parts whose
// ranges grew (and will with the next row) go to `grown` when given.
void GrowDataRanges(workbook::ZipArchive& zip, const std::filesystem::path& target,
                    const std::string& workbookPart, zip_uint64_t workbookIndex,
                    const WorkbookReader& book, std::size_t active, const std::string& sheetPart,
                    std::int64_t lastRow, std::int64_t newRow,
                    std::deque<workbook::DeflatedPart>& keep,
                    std::vector<std::string>* grown = nullptr);

// The splices that grow the defined names over `sheetName` that end at
// `lastRow` (none when none does).
std::vector<workbook::Splice> GrowNameSplices(const WorkbookReader& book,
                                              const std::string& sheetName, std::int64_t lastRow,
                                              std::int64_t newRow);

// The splices that grow a table ending at `lastRow` (its ref and its
// filter's); none when it does not grow.
std::vector<workbook::Splice> GrowTableSplices(const TableReader& table, std::int64_t lastRow,
                                               std::int64_t newRow);

// `text` with `splices` applied.
std::string Spliced(const std::string& text, std::vector<workbook::Splice> splices);

// Puts part `name` (entry `index`) again with `splices` applied, deflated
// into a scratch file that `keep` holds until the archive is closed.
void PutEdited(workbook::ZipArchive& zip, const std::filesystem::path& target,
               const std::string& name, zip_uint64_t index, std::vector<workbook::Splice> splices,
               std::deque<workbook::DeflatedPart>& keep);

// Finds or adds one cell format per date/time type the row needs and writes
// styles.xml with the additions to `out`.
StyleIndexes AddDateStyles(const workbook::ZipArchive* zip, zip_uint64_t index,
                           const StylesScanner& scan, const std::vector<WorkbookCell>& row,
                           workbook::DeflatedPart* out, bool& changed);

}  // namespace quorin::xlsx
