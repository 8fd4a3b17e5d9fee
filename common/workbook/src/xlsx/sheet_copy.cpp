// The sheet part of an .xlsx copied with the new row into the pieces the
// rewrite leaves it in (xlsx_rewrite.h): in one pass for a small sheet;
// for a big one beside the parallel scan, keeping most of its deflated
// blocks as they are, or else its body deflated on several threads.
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xlsx/parallel_sheet_scan.h"
#include "xlsx/xlsx_rewrite.h"
#include "zip/deflate_blocks.h"
#include "zip/zip_records.h"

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

  // Without `body`, the bytes no longer held are let go.
  explicit StreamingCopy(workbook::ParallelDeflate* body) : body_(body) {}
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
    if (spare_.empty()) {
      held_.emplace_back(data, size);
    } else {
      held_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      held_.back().assign(data, size);
    }
    heldSize_ += size;
    while (heldSize_ - held_.front().size() >= kHeld) {
      if (body_ != nullptr) {
        body_->Write(held_.front().data(), held_.front().size());
      }
      fed_ += held_.front().size();
      heldSize_ -= held_.front().size();
      spare_.push_back(std::move(held_.front()));  // its memory for the next bytes
      held_.pop_front();
    }
  }
  const std::string& Front() const { return front_; }
  std::string Held() const {
    std::uint64_t start = 0;
    return HeldFrom(HeldStart(), start);
  }
  // The held bytes from the chunk that holds `offset` (in the part) on;
  // `start` gets where they start in the part.
  std::string HeldFrom(std::uint64_t offset, std::uint64_t& start) const {
    std::string all;
    start = HeldStart();
    for (const auto& chunk : held_) {
      if (!all.empty() || start + chunk.size() > offset) {
        all += chunk;
      } else {
        start += chunk.size();
      }
    }
    return all;
  }
  std::uint64_t HeldStart() const { return front_.size() + fed_; }  // in the part

 private:
  workbook::ParallelDeflate* body_;
  std::string front_;
  std::deque<std::string> held_;
  std::vector<std::string> spare_;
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

// Where the new row goes by the scan of the sheet: below its last occupied
// row (the padding left out), the dimension grown to take it in. Throws
// when the sheet is full.
void PlaceNewRow(SheetOut& out, const SheetLayout& layout, const std::vector<WorkbookCell>& row) {
  out.rows.lastRow = layout.lastRow;
  out.rows.newRow = std::max<std::int64_t>(layout.lastRow, 1) + 1;
  out.rows.paddingFrom = layout.paddingFrom;
  out.prefix = layout.prefix;
  if (out.rows.newRow > workbook::kMaxSheetRows) {
    throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                             " vrstic)");
  }
  if (layout.sawDimension) {
    out.dimensionName = Prefixed(layout.dimensionPrefix, "dimension");
    out.dimensionRef = DimensionRef(layout.dimensionRef, row, out.rows.newRow);
  }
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
  StreamingCopy copy(&*streamed);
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
  PlaceNewRow(out, *layout, row);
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

namespace {

// Sheets smaller than this are copied in one pass: keeping their blocks
// would save little.
constexpr std::uint64_t kKeepBlocksFrom = std::uint64_t{1} << 20;
// How far a back-reference of deflate reaches.
constexpr std::uint64_t kWindow = std::uint64_t{32} << 10;

// The sheet's entry in the source, when it is deflated and big enough.
struct SourceSheet {
  std::unique_ptr<PatchFile> in;
  workbook::ZipEntryRecord entry;
  std::uint64_t dataOffset = 0;
};

std::optional<SourceSheet> OpenSourceSheet(FileSystem& files, const std::filesystem::path& source,
                                           const std::string& sheetPart) {
  SourceSheet sheet;
  sheet.in = files.OpenExisting(source);
  const auto directory = workbook::ReadZipDirectory(*sheet.in);
  const workbook::ZipEntryRecord* entry = directory ? directory->Find(sheetPart) : nullptr;
  if (entry == nullptr || entry->method != workbook::zip_records::kDeflated ||
      (entry->flags & workbook::zip_records::kFlagEncrypted) != 0 ||
      entry->size < kKeepBlocksFrom || entry->size > kSheetPart ||
      workbook::LooksLikeZipBomb(entry->size, entry->compressedSize)) {
    return std::nullopt;
  }
  const auto local = workbook::zip_records::ReadLocal(*sheet.in, *entry);
  if (!local) {
    return std::nullopt;
  }
  sheet.entry = *entry;
  sheet.dataOffset = local->dataOffset;
  return sheet;
}

// The blocks kept: from the first block end at least 32 KiB past the
// dimension (inside the bytes held at the front) to the last block end
// before the end of the rows that has its 32 KiB before it held; from a
// later block end on a byte boundary (still among the front bytes) when
// the run holds a stored block. Nothing when there is no such run.
std::optional<std::pair<std::size_t, std::size_t>> KeptBlocks(
    const SourceSheet& sheet, const workbook::InflatedBlocks& blocks, const StreamingCopy& copy,
    std::uint64_t cutEnd, std::uint64_t rowsEnd) {
  const auto& ends = blocks.ends;
  std::size_t first = 0;
  while (first < ends.size() && ends[first].out < cutEnd + kWindow) {
    ++first;
  }
  if (first == ends.size() || ends[first].out > copy.Front().size()) {
    return std::nullopt;
  }
  std::size_t last = first;
  for (std::size_t i = first; i < ends.size() && ends[i].out <= rowsEnd; ++i) {
    last = i;
  }
  if (last == first || ends[last].out < copy.HeldStart() + kWindow) {
    return std::nullopt;
  }
  if (ends[first].bit % 8 == 0) {
    return std::make_pair(first, last);
  }
  // Moved by a few bits, a stored block would lose its alignment.
  bool stored = false;
  for (std::size_t i = first; i < last && !stored; ++i) {
    stored = workbook::StartsStoredBlock(*sheet.in, sheet.dataOffset, ends[i].bit);
  }
  if (!stored) {
    return std::make_pair(first, last);
  }
  // A run from a byte boundary is copied as it lies, stored blocks too. A
  // writer that flushes leaves one behind each flush (its empty stored
  // block), so there is mostly one among the bytes held at the front.
  for (std::size_t i = first + 1; i < last && ends[i].out <= copy.Front().size(); ++i) {
    if (ends[i].bit % 8 == 0) {
      return std::make_pair(i, last);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SheetOut> RewriteSheetKeepingBlocks(
    FileSystem& files, const std::filesystem::path& source, const std::filesystem::path& target,
    const std::string& sheetPart, const std::vector<WorkbookCell>& row, const StyleIndexes& styles,
    std::deque<workbook::DeflatedPart>& keep) {
  std::optional<SourceSheet> sheet;
  std::optional<workbook::InflatedBlocks> blocks;
  std::optional<SheetLayout> layout;
  StreamingCopy copy(nullptr);
  try {
    sheet = OpenSourceSheet(files, source, sheetPart);
    if (!sheet) {
      return std::nullopt;
    }
    ParallelSheetScan scan(sheetPart);
    // Inflated (and held) on a second thread, parsed as it comes.
    layout = scan.Run([&](const workbook::ByteSink& sink) {
      workbook::StreamAheadOf(
          [&](const workbook::ByteSink& ahead) {
            blocks = workbook::InflateWithBlockEnds(*sheet->in, sheet->dataOffset,
                                                    sheet->entry.compressedSize, sheet->entry.size,
                                                    [&](const char* data, std::size_t size) {
                                                      copy.Take(data, size);
                                                      ahead(data, size);
                                                    });
          },
          sink);
    });
  } catch (const std::exception&) {
    return std::nullopt;  // the one pass tells what is wrong, if anything
  }
  if (!layout || !blocks || blocks->crc != sheet->entry.crc || blocks->size != sheet->entry.size) {
    return std::nullopt;
  }
  const std::uint64_t cut = layout->sawDimension ? layout->dimensionOffset : 0;
  const std::uint64_t cutEnd = layout->sawDimension ? cut + layout->dimensionLength : 0;
  // The rows end where the padding begins, if there is any.
  const std::uint64_t rowsEnd =
      layout->paddingFrom != 0 ? layout->paddingOffset : layout->sheetDataEnd;
  const auto run = KeptBlocks(*sheet, *blocks, copy, cutEnd, rowsEnd);
  if (!run) {
    return std::nullopt;
  }
  const workbook::BlockEnd& from = blocks->ends[run->first];
  const workbook::BlockEnd& to = blocks->ends[run->second];

  SheetOut out;
  PlaceNewRow(out, *layout, row);
  out.kept = workbook::BlockRun{from.bit, to.bit, blocks->CrcBetween(run->first, run->second),
                                to.out - from.out};
  const workbook::LeftoverBits leftover =
      workbook::LeftoverOf(*sheet->in, sheet->dataOffset, *out.kept);

  const std::string& front = copy.Front();
  out.head = &keep.emplace_back(target, ".sheet1");
  out.head->Write(front.data(), static_cast<std::size_t>(cut));
  out.head->Finish(false);
  out.mid = &keep.emplace_back(target, ".sheet4");
  out.mid->Write(front.data() + cutEnd, static_cast<std::size_t>(from.out - cutEnd));
  out.mid->Finish(false);

  // The body continues the kept blocks' stream up to the end of the new row.
  std::uint64_t heldStart = 0;
  const std::string held = copy.HeldFrom(to.out - kWindow, heldStart);
  const auto at = [&](std::uint64_t offset) {
    return static_cast<std::size_t>(offset - heldStart);
  };
  out.body = &keep.emplace_back(target, ".sheet2");
  out.body->Continue(leftover.count, leftover.value,
                     std::string_view(held).substr(at(to.out - kWindow), kWindow));
  out.body->Write(held.data() + at(to.out), at(rowsEnd) - at(to.out));
  const std::string rowXml = RowXml(out.rows.newRow, row, styles, layout->prefix);
  out.body->Write(rowXml.data(), rowXml.size());
  out.body->Finish(false);

  std::vector<workbook::Splice> splices;
  if (auto filter = FilterSplice(*layout, out.rows.newRow, layout->sheetDataEnd)) {
    splices.push_back(std::move(*filter));
  }
  const std::string tail = Spliced(held.substr(at(layout->sheetDataEnd)), std::move(splices));
  out.tail = &keep.emplace_back(target, ".sheet3");
  out.tail->Write(tail.data(), tail.size());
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
