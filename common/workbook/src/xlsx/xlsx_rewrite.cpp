#include "xlsx/xlsx_rewrite.h"

#include <algorithm>
#include <map>

#include "xlsx/parallel_sheet_scan.h"

namespace quorin::xlsx {

// The full rewrite: the file copied with the row and what grows with it.
void Rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
             const std::vector<WorkbookCell>& row) {
  auto zip = workbook::ZipArchive::CopyAndOpen(source, target);
  const SheetParts parts = FindSheetParts(ArchiveParts(zip));
  const std::optional<zip_uint64_t> workbookIndex = zip.Find(parts.workbookPart);
  const std::optional<zip_uint64_t> sheetIndex = zip.Find(parts.sheetPart);

  std::optional<workbook::DeflatedPart> stylesOut;
  StyleIndexes styles = RewriteStyles(zip, target, parts, row, stylesOut);
  std::deque<workbook::DeflatedPart> sharedParts;  // live until Close
  AddSharedStrings(zip, target, parts, row, styles, sharedParts);

  zip_stat_t sheetStat;
  zip_stat_init(&sheetStat);
  if (zip_stat_index(zip.Get(), *sheetIndex, 0, &sheetStat) != 0 ||
      (sheetStat.valid & ZIP_STAT_SIZE) == 0) {
    sheetStat.size = 0;
  }
  std::deque<workbook::DeflatedPart> sheetParts;  // live until Close
  std::optional<SheetRows> rows;
  if (sheetStat.size > (std::uint64_t{8} << 20)) {
    rows = RewriteSheetInParallel(zip, target, parts.sheetPart, *sheetIndex, sheetStat.size, row,
                                  styles, sheetParts);
  }
  if (!rows) {
    rows = RewriteSheetInOnePass(zip, target, parts.sheetPart, *sheetIndex, sheetStat.size, row,
                                 styles, sheetParts);
  }
  if (stylesOut) {
    zip.PutDeflated(parts.stylesPart, {&*stylesOut});
  }
  std::deque<workbook::DeflatedPart> grownParts;
  GrowDataRanges(zip, target, parts.workbookPart, *workbookIndex, *parts.book, parts.active,
                 parts.sheetPart, rows->lastRow, rows->newRow, grownParts);
  zip.Close();
}

// Styles for the date and time cells, reused when the file has them; the
// new styles part in `stylesOut` when it had to change.
StyleIndexes RewriteStyles(workbook::ZipArchive& zip, const std::filesystem::path& target,
                           const SheetParts& parts, const std::vector<WorkbookCell>& row,
                           std::optional<workbook::DeflatedPart>& stylesOut) {
  StyleIndexes styles;
  const bool needsStyles = std::any_of(row.begin(), row.end(), [](const WorkbookCell& cell) {
    return cell.type == CellType::Date || cell.type == CellType::Time ||
           cell.type == CellType::DateTime;
  });
  std::optional<zip_uint64_t> stylesIndex;
  if (needsStyles && !parts.stylesPart.empty()) {
    stylesIndex = zip.Find(parts.stylesPart);
  }
  if (stylesIndex) {
    StylesScanner scan;
    scan.ParseEntry(zip, *stylesIndex, kSmallPart, parts.stylesPart);
    if (scan.sawCellXfs) {
      stylesOut.emplace(target, ".styles");
      bool changed = false;
      styles = AddDateStyles(&zip, *stylesIndex, scan, row, &*stylesOut, changed);
      if (!changed) {
        stylesOut.reset();  // the file has them all: styles.xml stays as it is
      }
    }
  }
  return styles;
}

// A big sheet: its rows are checked by several parsers at once, then the
// part is copied with the new row (put in the archive, its data in
// `keep`). Nothing, with nothing put, when the part cannot be scanned so.
std::optional<SheetRows> RewriteSheetInParallel(
    workbook::ZipArchive& zip, const std::filesystem::path& target, const std::string& sheetPart,
    zip_uint64_t sheetIndex, std::uint64_t size, const std::vector<WorkbookCell>& row,
    const StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep) {
  ParallelSheetScan scan(sheetPart);
  const auto layout = scan.Run(zip, sheetIndex, kSheetPart);
  if (!layout) {
    return std::nullopt;
  }
  const std::int64_t rowNumber = std::max<std::int64_t>(layout->lastRow, 1) + 1;
  if (rowNumber > workbook::kMaxSheetRows) {
    throw WorkbookWriteError("list je poln (" + std::to_string(workbook::kMaxSheetRows) +
                             " vrstic)");
  }
  std::vector<workbook::Splice> splices;
  if (layout->sawDimension) {
    const std::string tag =
        DimensionTag(layout->dimensionPrefix, layout->dimensionRef, row, rowNumber);
    splices.push_back({layout->dimensionOffset, layout->dimensionLength,
                       [tag](std::string_view) { return tag; }});
  }
  const std::string rowXml = RowXml(rowNumber, row, styles, layout->prefix);
  splices.push_back({layout->sheetDataEnd, 0, [rowXml](std::string_view) { return rowXml; }});
  if (layout->sawAutoFilter) {
    const auto grown = GrownArea(layout->autoFilterRef, layout->lastRow, rowNumber);
    if (grown) {
      splices.push_back(
          {layout->autoFilterOffset, layout->autoFilterLength, [grown](std::string_view tag) {
             return workbook::SetTagAttribute(tag, "ref", "", *grown);
           }});
    }
  }
  workbook::DeflatedPart& out =
      keep.emplace_back(target, ".sheet", workbook::DeflateLevelFor(size));
  {
    workbook::BackgroundDeflate writer(out);
    workbook::CopyWithSplices(
        [&](const workbook::ByteSink& sink) { zip.StreamAhead(sheetIndex, kSheetPart, sink); },
        std::move(splices),
        [&](const char* data, std::size_t count) { writer.Write(data, count); });
    writer.Finish(true);
  }
  zip.PutDeflated(sheetPart, {&out});
  return SheetRows{layout->lastRow, rowNumber};
}

// <dimension ref="..."/> grown from `oldRef` to take in `newRow` and the
// row's columns.
std::string DimensionTag(std::string_view prefix, std::string_view oldRef,
                         const std::vector<WorkbookCell>& row, std::int64_t newRow) {
  const int lastColumn = std::max(LastColumnOf(oldRef), LastColumn(row));
  const std::string ref =
      FirstCellOf(oldRef) + ":" + workbook::ColumnName(lastColumn) + std::to_string(newRow);
  // Built with += : GCC 12 warns falsely (-Wrestrict, bug 105651) on
  // "<" + std::string at -O2 and above.
  std::string tag = "<";
  tag += Prefixed(prefix, "dimension");
  tag += " ref=\"";
  tag += Escaped(ref);
  tag += "\"/>";
  return tag;
}

// The sheet, in one pass: what expat has parsed is deflated at once, with
// the new row put in before </sheetData>. The dimension near the top can
// only be written once the last row is known, so the new part is deflated
// in three pieces that follow each other in the entry (their data in
// `keep`): up to the dimension, the new dimension, and the rest.
SheetRows RewriteSheetInOnePass(workbook::ZipArchive& zip, const std::filesystem::path& target,
                                const std::string& sheetPart, zip_uint64_t sheetIndex,
                                std::uint64_t size, const std::vector<WorkbookCell>& row,
                                const StyleIndexes& styles,
                                std::deque<workbook::DeflatedPart>& keep) {
  SheetScanner sheet;
  const int level = workbook::DeflateLevelFor(size);
  workbook::DeflatedPart& head = keep.emplace_back(target, ".sheet1", level);
  workbook::DeflatedPart& dimension = keep.emplace_back(target, ".sheet2", level);
  workbook::DeflatedPart& rest = keep.emplace_back(target, ".sheet3", level);
  workbook::BackgroundDeflate restWriter(rest);
  OnePassCopy copy(sheet, row, styles, head, restWriter);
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
  if (sheet.sawDimension) {
    const std::string tag =
        DimensionTag(sheet.dimensionPrefix, sheet.dimensionRef, row, copy.NewRow());
    dimension.Write(tag.data(), tag.size());
  }
  head.Finish(false);
  dimension.Finish(false);
  restWriter.Finish(true);
  zip.PutDeflated(sheetPart, {&head, &dimension, &rest});
  return SheetRows{sheet.lastRow, copy.NewRow()};
}

// After the row went into `sheetPart` (whose last occupied row was
// `lastRow`, the new one `newRow`): the ranges that end at the last row
// grow by the new row, as they do when a person types below them (the
// sheet's tables and their filters, defined names over the sheet), and
// workbook.xml asks for a full calculation on the next load, so that
// totals over the data are not shown with their old cached results.
// Parts that need no change stay as they are.
void GrowDataRanges(workbook::ZipArchive& zip, const std::filesystem::path& target,
                    const std::string& workbookPart, zip_uint64_t workbookIndex,
                    const WorkbookReader& book, std::size_t active, const std::string& sheetPart,
                    std::int64_t lastRow, std::int64_t newRow,
                    std::deque<workbook::DeflatedPart>& keep) {
  const std::string sheetName = active < book.sheetNames.size() ? book.sheetNames[active] : "";
  std::vector<workbook::Splice> splices;
  if (!book.sawCalcPr) {
    const std::string tag = "<" + Prefixed(book.prefix, "calcPr") + " fullCalcOnLoad=\"1\"/>";
    splices.push_back({book.calcPrAt, 0, [tag](std::string_view) { return tag; }});
  } else if (book.fullCalcOnLoad != "1" && book.fullCalcOnLoad != "true") {
    splices.push_back({book.calcPrOffset, book.calcPrLength, [](std::string_view tag) {
                         return workbook::SetTagAttribute(tag, "fullCalcOnLoad", "", "1");
                       }});
  }
  for (const auto& name : book.definedNames) {
    if (const auto grown = GrownName(name.text, sheetName, lastRow, newRow)) {
      const std::string text = Escaped(*grown);
      splices.push_back({name.offset, name.length, [text](std::string_view) { return text; }});
    }
  }
  if (!splices.empty()) {
    std::sort(splices.begin(), splices.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    PutEdited(zip, target, workbookPart, workbookIndex, std::move(splices), keep);
  }

  // The sheet's tables.
  const auto sheetRels = zip.Find(RelsPartOf(sheetPart));
  if (!sheetRels) {
    return;
  }
  RelsReader rels;
  rels.ParseEntry(zip, *sheetRels, kSmallPart, RelsPartOf(sheetPart));
  for (const auto& rel : rels.rels) {
    if (rel.external || !TypeEndsWith(rel.type, "/table")) {
      continue;
    }
    const std::string tablePart = ResolvePart(PartFolderOf(sheetPart), rel.target);
    const auto tableIndex = zip.Find(tablePart);
    if (!tableIndex) {
      continue;
    }
    TableReader table;
    table.ParseEntry(zip, *tableIndex, kSmallPart, tablePart);
    const auto grown = table.totalsRow ? std::nullopt : GrownArea(table.ref, lastRow, newRow);
    if (!grown) {
      continue;  // a table that does not end at the last row, or ends with its totals
    }
    std::vector<workbook::Splice> tableSplices{
        {table.tableOffset, table.tableLength, [grown](std::string_view tag) {
           return workbook::SetTagAttribute(tag, "ref", "", *grown);
         }}};
    if (table.sawAutoFilter) {
      if (const auto filter = GrownArea(table.autoFilterRef, lastRow, newRow)) {
        tableSplices.push_back(
            {table.autoFilterOffset, table.autoFilterLength, [filter](std::string_view tag) {
               return workbook::SetTagAttribute(tag, "ref", "", *filter);
             }});
      }
    }
    PutEdited(zip, target, tablePart, *tableIndex, std::move(tableSplices), keep);
  }
}

// Puts part `name` (entry `index`) again with `splices` applied, deflated
// into a scratch file that `keep` holds until the archive is closed.
void PutEdited(workbook::ZipArchive& zip, const std::filesystem::path& target,
               const std::string& name, zip_uint64_t index, std::vector<workbook::Splice> splices,
               std::deque<workbook::DeflatedPart>& keep) {
  workbook::DeflatedPart& out = keep.emplace_back(target, ".part" + std::to_string(keep.size()));
  workbook::CopyWithSplices(workbook::EntrySource(zip, index, kSmallPart), std::move(splices),
                            [&](const char* data, std::size_t size) { out.Write(data, size); });
  out.Finish();
  zip.PutDeflated(name, {&out});
}

namespace {

// The date and time cell formats a row needs, found in styles.xml or made
// up as additions to it: a number format is matched by its meaning, a cell
// format reused when it carries nothing but that number format.
class DateStyleFinder {
 public:
  explicit DateStyleFinder(const StylesScanner& scan)
      : numFmts(scan.numFmts), xfCount(static_cast<long>(scan.xfs.size())), scan_(scan) {
    for (const auto& [id, code] : numFmts) {
      nextFmt_ = std::max(nextFmt_, id + 1);
    }
  }

  // The index of the cell format for `code`, added when there is none.
  int Find(std::string_view code) {
    const std::string& p = scan_.prefix;
    long fmtId = -1;
    const std::string meaning = workbook::FormatMeaning(code);
    for (const auto& [id, existing] : numFmts) {
      if (workbook::FormatMeaning(existing) == meaning) {
        fmtId = id;
        break;
      }
    }
    if (fmtId < 0) {
      fmtId = nextFmt_++;
      numFmts[fmtId] = std::string(code);
      addedFmts += "<" + Prefixed(p, "numFmt") + " numFmtId=\"" + std::to_string(fmtId) +
                   "\" formatCode=\"" + Escaped(code) + "\"/>";
    } else {
      for (std::size_t i = 0; i < scan_.xfs.size(); ++i) {
        const Xf& xf = scan_.xfs[i];
        if (xf.numFmtId == fmtId && xf.fontId == 0 && xf.fillId == 0 && xf.borderId == 0 &&
            xf.xfId == 0 && !xf.hasChildren) {
          return static_cast<int>(i);
        }
      }
    }
    addedXfs += "<" + Prefixed(p, "xf") + " numFmtId=\"" + std::to_string(fmtId) +
                "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>";
    return static_cast<int>(xfCount++);
  }

  std::map<long, std::string> numFmts;  // the file's and the added ones
  std::string addedFmts, addedXfs;      // the elements to add
  long xfCount;                         // the cell formats with the added ones

 private:
  const StylesScanner& scan_;
  long nextFmt_ = 164;
};

// An empty element <name .../> opened, with `count` set, to hold `content`.
std::string FilledEmptyTag(std::string_view tag, const std::string& count,
                           const std::string& content, const std::string& name) {
  std::string open = workbook::SetTagAttribute(tag, "count", "", count);
  open.erase(open.size() - 2);  // "/>"
  while (!open.empty() && open.back() == ' ') {
    open.pop_back();
  }
  return open + ">" + content + "</" + name + ">";
}

// The splices that put the added formats into styles.xml, with the counts.
std::vector<workbook::Splice> AddedStyleSplices(const StylesScanner& scan,
                                                const DateStyleFinder& found) {
  const std::string& p = scan.prefix;
  std::vector<workbook::Splice> splices;
  if (!found.addedFmts.empty()) {
    const std::string fmtCount = std::to_string(found.numFmts.size());
    const std::string addedFmts = found.addedFmts;
    const std::string name = Prefixed(p, "numFmts");
    if (!scan.sawNumFmts) {
      const std::string block =
          "<" + name + " count=\"" + fmtCount + "\">" + addedFmts + "</" + name + ">";
      splices.push_back({scan.sheetStartEnd, 0, [block](std::string_view) { return block; }});
    } else if (scan.numFmtsEmpty) {
      splices.push_back({scan.numFmtsOffset, scan.numFmtsLength, [=](std::string_view tag) {
                           return FilledEmptyTag(tag, fmtCount, addedFmts, name);
                         }});
    } else {
      splices.push_back({scan.numFmtsOffset, scan.numFmtsLength, [=](std::string_view tag) {
                           return workbook::SetTagAttribute(tag, "count", "", fmtCount);
                         }});
      splices.push_back({scan.numFmtsEnd, 0, [addedFmts](std::string_view) { return addedFmts; }});
    }
  }
  if (!found.addedXfs.empty()) {
    const std::string count = std::to_string(found.xfCount);
    const std::string addedXfs = found.addedXfs;
    const std::string name = Prefixed(p, "cellXfs");
    if (scan.cellXfsEmpty) {
      splices.push_back({scan.cellXfsOffset, scan.cellXfsLength, [=](std::string_view tag) {
                           return FilledEmptyTag(tag, count, addedXfs, name);
                         }});
    } else {
      splices.push_back({scan.cellXfsOffset, scan.cellXfsLength, [=](std::string_view tag) {
                           return workbook::SetTagAttribute(tag, "count", "", count);
                         }});
      splices.push_back({scan.cellXfsEnd, 0, [addedXfs](std::string_view) { return addedXfs; }});
    }
  }
  return splices;
}

}  // namespace

// Finds or adds one cell format per date/time type the row needs and writes
// styles.xml with the additions to `out`.
StyleIndexes AddDateStyles(const workbook::ZipArchive* zip, zip_uint64_t index,
                           const StylesScanner& scan, const std::vector<WorkbookCell>& row,
                           workbook::DeflatedPart* out, bool& changed) {
  DateStyleFinder found(scan);
  StyleIndexes styles;
  for (const auto& cell : row) {
    if (cell.type == CellType::Date && styles.date == 0) {
      styles.date = found.Find(workbook::kDateCode);
    } else if (cell.type == CellType::Time && styles.time == 0) {
      styles.time = found.Find(workbook::kTimeCode);
    } else if (cell.type == CellType::DateTime && styles.dateTime == 0) {
      styles.dateTime = found.Find(workbook::kDateTimeCode);
    }
  }
  std::vector<workbook::Splice> splices = AddedStyleSplices(scan, found);
  changed = !splices.empty();
  if (!changed || out == nullptr || zip == nullptr) {
    return styles;
  }
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  workbook::CopyWithSplices(workbook::EntrySource(*zip, index, kSmallPart), std::move(splices),
                            [&](const char* data, std::size_t size) { out->Write(data, size); });
  out->Finish();
  return styles;
}

}  // namespace quorin::xlsx
