// The sheet part of an .xlsx copied with the new row into the pieces the
// rewrite leaves it in (xlsx_rewrite.h): in one pass for a small sheet, or
// beside the parallel scan of a big one, its body deflated on several
// threads.
#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "xlsx/parallel_sheet_scan.h"
#include "xlsx/xlsx_rewrite.h"

namespace quorin::xlsx {

namespace {

// Sends the copied sheet to its pieces: everything before `bodyAt` (an
// offset in the copy) to the head, then up to `tailAt` to the body (on its
// own thread), the rest to the tail.
class PieceRouter {
 public:
  PieceRouter(std::uint64_t bodyAt, std::uint64_t tailAt, workbook::DeflatedPart& head,
              workbook::BackgroundDeflate& body, workbook::DeflatedPart& tail)
      : bodyAt_(bodyAt), tailAt_(tailAt), head_(head), body_(body), tail_(tail) {}
  void Write(const char* data, std::size_t size) {
    while (size > 0) {
      std::uint64_t end = written_ + size;
      if (written_ < bodyAt_) {
        end = std::min(end, bodyAt_);
      } else if (written_ < tailAt_) {
        end = std::min(end, tailAt_);
      }
      const auto count = static_cast<std::size_t>(end - written_);
      if (written_ < bodyAt_) {
        head_.Write(data, count);
      } else if (written_ < tailAt_) {
        body_.Write(data, count);
      } else {
        tail_.Write(data, count);
      }
      data += count;
      size -= count;
      written_ = end;
    }
  }

 private:
  const std::uint64_t bodyAt_, tailAt_;
  workbook::DeflatedPart& head_;
  workbook::BackgroundDeflate& body_;
  workbook::DeflatedPart& tail_;
  std::uint64_t written_ = 0;
};

}  // namespace

namespace {

// The copy made while the parallel scan streams the part by: its first
// bytes are held (the dimension lies among them), then all but the last
// bytes go to the body as they come. As many are held back as the scan
// keeps of the end after the rows (ParallelSheetScan), so once it has found
// the end of the rows, the pieces are completed from memory: the part is
// inflated once.
class StreamingCopy {
 public:
  static constexpr std::size_t kFront = std::size_t{1} << 20;
  static constexpr std::size_t kHeld = (std::size_t{16} << 20) + 1;

  explicit StreamingCopy(workbook::ParallelDeflate& body) : body_(body) {}
  void Take(const char* data, std::size_t size) {
    if (front_.size() < kFront) {
      const std::size_t count = std::min(size, kFront - front_.size());
      front_.append(data, count);
      data += count;
      size -= count;
    }
    if (size == 0) {
      return;
    }
    held_.emplace_back(data, size);
    heldSize_ += size;
    while (heldSize_ - held_.front().size() >= kHeld) {
      body_.Write(held_.front().data(), held_.front().size());
      fed_ += held_.front().size();
      heldSize_ -= held_.front().size();
      held_.pop_front();
    }
  }
  const std::string& Front() const { return front_; }
  std::string Held() const {
    std::string all;
    all.reserve(heldSize_);
    for (const auto& chunk : held_) {
      all += chunk;
    }
    return all;
  }
  std::uint64_t HeldStart() const { return front_.size() + fed_; }  // in the part

 private:
  workbook::ParallelDeflate& body_;
  std::string front_;
  std::deque<std::string> held_;
  std::uint64_t heldSize_ = 0, fed_ = 0;
};

// The sheet's own filter grown by the new row, when it ends at the last row.
std::optional<workbook::Splice> FilterSplice(const SheetLayout& layout, std::int64_t newRow,
                                             std::uint64_t base) {
  if (!layout.sawAutoFilter) {
    return std::nullopt;
  }
  const auto grown = GrownArea(layout.autoFilterRef, layout.lastRow, newRow);
  if (!grown) {
    return std::nullopt;
  }
  return workbook::Splice{
      layout.autoFilterOffset - base, layout.autoFilterLength,
      [grown](std::string_view tag) { return workbook::SetTagAttribute(tag, "ref", "", *grown); }};
}

// The pieces from what `copy` held: the head up to the dimension, the rest
// of the front, the body's last bytes with the new row, the tail. False
// when the dimension or the end of the rows is not among the bytes held.
bool FinishFromHeld(const StreamingCopy& copy, const SheetLayout& layout, const SheetOut& out,
                    const std::string& rowXml, workbook::ParallelDeflate& body) {
  const std::string& front = copy.Front();
  const std::string held = copy.Held();
  const std::uint64_t cut = layout.sawDimension ? layout.dimensionOffset : 0;
  const std::uint64_t cutEnd = layout.sawDimension ? cut + layout.dimensionLength : 0;
  // The rows end where the padding begins, if there is any.
  const std::uint64_t kept = layout.paddingFrom != 0 ? layout.paddingOffset : layout.sheetDataEnd;
  if (cutEnd > front.size() || kept < copy.HeldStart() ||
      layout.sheetDataEnd > copy.HeldStart() + held.size()) {
    return false;
  }
  out.head->Write(front.data(), static_cast<std::size_t>(cut));
  out.head->Finish(false);
  out.mid->Write(front.data() + cutEnd, front.size() - static_cast<std::size_t>(cutEnd));
  out.mid->Finish(false);
  const auto rowsEnd = static_cast<std::size_t>(layout.sheetDataEnd - copy.HeldStart());
  body.Write(held.data(), static_cast<std::size_t>(kept - copy.HeldStart()));
  body.Write(rowXml.data(), rowXml.size());
  body.Finish(false);
  std::vector<workbook::Splice> splices;
  if (auto filter = FilterSplice(layout, out.rows.newRow, layout.sheetDataEnd)) {
    splices.push_back(std::move(*filter));
  }
  const std::string tail = Spliced(held.substr(rowsEnd), std::move(splices));
  out.tail->Write(tail.data(), tail.size());
  out.tail->Finish(true);
  return true;
}

}  // namespace

std::optional<SheetOut> RewriteSheetInParallel(
    workbook::ZipArchive& zip, const std::filesystem::path& target, const std::string& sheetPart,
    zip_uint64_t sheetIndex, std::uint64_t size, const std::vector<WorkbookCell>& row,
    const StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep) {
  const int level = workbook::DeflateLevelFor(size);
  SheetOut out;
  out.body = &keep.emplace_back(target, ".sheet2", level);
  std::optional<workbook::ParallelDeflate> streamed(std::in_place, *out.body, level);
  StreamingCopy copy(*streamed);
  const workbook::ByteSink also = [&](const char* data, std::size_t count) {
    copy.Take(data, count);
  };
  ParallelSheetScan scan(sheetPart);
  const auto layout = scan.Run(zip, sheetIndex, kSheetPart, &also);
  if (!layout) {
    streamed.reset();
    keep.pop_back();  // the body begun, so that the one pass can use its name
    return std::nullopt;
  }
  out.rows.lastRow = layout->lastRow;
  out.rows.newRow = std::max<std::int64_t>(layout->lastRow, 1) + 1;
  out.rows.paddingFrom = layout->paddingFrom;
  out.prefix = layout->prefix;
  if (out.rows.newRow > workbook::kMaxSheetRows) {
    throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                             " vrstic)");
  }
  if (layout->sawDimension) {
    out.dimensionName = Prefixed(layout->dimensionPrefix, "dimension");
    out.dimensionRef = DimensionRef(layout->dimensionRef, row, out.rows.newRow);
  }
  const std::string rowXml = RowXml(out.rows.newRow, row, styles, layout->prefix);
  out.head = &keep.emplace_back(target, ".sheet1", level);
  out.mid = &keep.emplace_back(target, ".sheet4", level);
  out.tail = &keep.emplace_back(target, ".sheet3", level);
  if (FinishFromHeld(copy, *layout, out, rowXml, *streamed)) {
    return out;
  }
  // A tail of the sheet longer than what was held: copied in a second pass.
  streamed.reset();
  out.mid = nullptr;
  out.head = &keep.emplace_back(target, ".sheet5", level);
  out.body = &keep.emplace_back(target, ".sheet6", level);
  out.tail = &keep.emplace_back(target, ".sheet7", level);
  std::vector<workbook::Splice> splices;
  std::uint64_t bodyAt = 0, cut = 0;
  if (layout->sawDimension) {
    splices.push_back({layout->dimensionOffset, layout->dimensionLength,
                       [](std::string_view) { return std::string(); }});
    bodyAt = layout->dimensionOffset;
    cut = layout->dimensionLength;
  }
  const std::uint64_t rowsEnd =
      layout->paddingFrom != 0 ? layout->paddingOffset : layout->sheetDataEnd;
  splices.push_back(
      {rowsEnd, layout->sheetDataEnd - rowsEnd, [rowXml](std::string_view) { return rowXml; }});
  if (auto filter = FilterSplice(*layout, out.rows.newRow, 0)) {
    splices.push_back(std::move(*filter));
  }
  workbook::BackgroundDeflate body(*out.body);
  PieceRouter router(bodyAt, rowsEnd - cut + rowXml.size(), *out.head, body, *out.tail);
  workbook::CopyWithSplices(
      [&](const workbook::ByteSink& sink) { zip.StreamAhead(sheetIndex, kSheetPart, sink); },
      std::move(splices), [&](const char* data, std::size_t count) { router.Write(data, count); });
  out.head->Finish(false);
  body.Finish(false);
  out.tail->Finish(true);
  return out;
}

std::string DimensionRef(std::string_view oldRef, const std::vector<WorkbookCell>& row,
                         std::int64_t newRow) {
  const int lastColumn = std::max(LastColumnOf(oldRef), LastColumn(row));
  return FirstCellOf(oldRef) + ":" + workbook::ColumnName(lastColumn) + std::to_string(newRow);
}

SheetOut RewriteSheetInOnePass(workbook::ZipArchive& zip, const std::filesystem::path& target,
                               const std::string& sheetPart, zip_uint64_t sheetIndex,
                               std::uint64_t size, const std::vector<WorkbookCell>& row,
                               const StyleIndexes& styles,
                               std::deque<workbook::DeflatedPart>& keep) {
  SheetScanner sheet;
  const int level = workbook::DeflateLevelFor(size);
  SheetOut out;
  out.head = &keep.emplace_back(target, ".sheet1", level);
  out.body = &keep.emplace_back(target, ".sheet2", level);
  out.tail = &keep.emplace_back(target, ".sheet3", level);
  workbook::BackgroundDeflate bodyWriter(*out.body);
  OnePassCopy copy(sheet, row, styles, *out.head, bodyWriter, *out.tail);
  zip.StreamAhead(sheetIndex, kSheetPart, [&](const char* data, std::size_t count) {
    copy.Receive(data, count);
    sheet.FeedChunk(data, count, sheetPart);
    copy.Advance(sheet.Watermark());
  });
  sheet.FeedEnd(sheetPart);
  if (!sheet.sawSheetData) {
    throw WorkbookReadError("list nima podatkov (sheetData)");
  }
  copy.Advance(copy.Received());
  if (!copy.RowDone()) {
    throw WorkbookReadError("list nima podatkov (sheetData)");
  }
  out.rows = SheetRows{sheet.lastRow, copy.NewRow(), sheet.padding ? sheet.runFirst : 0};
  out.prefix = sheet.prefix;
  if (sheet.sawDimension) {
    out.dimensionName = Prefixed(sheet.dimensionPrefix, "dimension");
    out.dimensionRef = DimensionRef(sheet.dimensionRef, row, copy.NewRow());
  }
  out.head->Finish(false);
  bodyWriter.Finish(false);
  out.tail->Finish(true);
  return out;
}

}  // namespace quorin::xlsx
