/*
 * Puts a new row into an .xlsx file by replacing the affected package parts and leaving the others
 * as they are. Both entry points first settle the styles and shared strings, then copy the sheet
 * with the row, and last grow the names and tables, since the old and new row numbers come out of
 * the sheet copy. One closes a libzip archive over a copy of the file; the other only records the
 * replacements and hands them to WritePackage with the sheet as the last entry. Edits to small
 * parts are splices: byte ranges of the original, each with a function that gives the replacement.
 * The deflated parts live in deques and are passed on by pointer, so the deques must outlive the
 * final write.
 */
#include "xlsx/xlsx_rewrite.h"

#include <algorithm>
#include <map>

#include "xlsx/parallel_sheet_scan.h"
#include "zip/package_rewrite.h"

namespace quorin::xlsx {

namespace {

// The dimension tag of `out` as plain text (not in a slot), for a rewrite
// that leaves the sheet as any program would.
std::string DimensionText(const SheetOut& out) {
  // Built with += : GCC 12 warns falsely (-Wrestrict, bug 105651) on
  // "<" + std::string at -O2 and above.
  std::string tag = "<";
  tag += out.dimensionName;
  tag += " ref=\"";
  tag += Escaped(out.dimensionRef);
  tag += "\"/>";
  return tag;
}

}  // namespace

// The full rewrite: the file copied with the row and what grows with it.
void Rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
             const std::vector<WorkbookCell>& row, SheetRows* rows) {
  auto zip = workbook::ZipArchive::CopyAndOpen(source, target);
  const SheetParts parts = FindSheetParts(ArchiveParts(zip));
  const std::optional<zip_uint64_t> workbookIndex = zip.Find(parts.workbookPart);

  std::optional<workbook::DeflatedPart> stylesOut;
  // The cell format indexes have to be known before the sheet is copied, because the cells of the
  // new row refer to them.
  StyleIndexes styles = RewriteStyles(zip, target, parts, row, stylesOut);
  std::deque<workbook::DeflatedPart> sharedParts;  // live until Close
  AddSharedStrings(zip, target, parts, row, styles, sharedParts);

  std::deque<workbook::DeflatedPart> sheetParts;  // live until Close
  const SheetOut out = RewriteSheet(zip, target, parts.sheetPart, row, styles, sheetParts);
  // The order of this list is the byte order in the sheet entry: head, dimension, mid, body, tail.
  // The dimension can only be made now, since its range takes in the new row, which is known after
  // the sheet has been copied.
  std::vector<const workbook::DeflatedPart*> pieces{out.head};
  if (!out.dimensionName.empty()) {
    workbook::DeflatedPart& dimension = sheetParts.emplace_back(target, ".sheet4");
    const std::string tag = DimensionText(out);
    dimension.Write(tag.data(), tag.size());
    dimension.Finish(false);
    pieces.push_back(&dimension);
  }
  if (out.mid != nullptr) {
    pieces.push_back(out.mid);
  }
  pieces.push_back(out.body);
  pieces.push_back(out.tail);
  zip.PutDeflated(parts.sheetPart, std::move(pieces));
  // An empty stylesOut means that styles.xml needs no change, and the copied entry stays in place.
  if (stylesOut) {
    zip.PutDeflated(parts.stylesPart, {&*stylesOut});
  }
  std::deque<workbook::DeflatedPart> grownParts;
  GrowDataRanges(zip, target, parts.workbookPart, *workbookIndex, *parts.book, parts.active,
                 parts.sheetPart, out.rows.lastRow, out.rows.newRow, grownParts);
  zip.Close();
  // Set only after Close has returned, so a write that throws leaves the caller's rows untouched.
  if (rows != nullptr) {
    *rows = out.rows;
  }
}

bool RewriteForInPlace(FileSystem& files, const std::filesystem::path& source,
                       const std::filesystem::path& target, const std::vector<WorkbookCell>& row,
                       SheetRows* rows) {
  // Nothing is closed through this archive: the PutDeflated calls below, also those inside the
  // helpers, are collected and reach WritePackage through zip.Puts().
  auto zip = workbook::ZipArchive::OpenRecording(source);
  const SheetParts parts = FindSheetParts(ArchiveParts(zip));
  // This check comes before the first scratch part is made, so that on false nothing has been
  // written and the caller can still take Rewrite.
  if (!workbook::CanWritePackage(files, source, parts.sheetPart)) {
    return false;
  }
  const std::optional<zip_uint64_t> workbookIndex = zip.Find(parts.workbookPart);
  std::optional<workbook::DeflatedPart> stylesOut;
  StyleIndexes styles = RewriteStyles(zip, target, parts, row, stylesOut);
  std::deque<workbook::DeflatedPart> keep;  // the new parts' data, live until written
  AddSharedStrings(zip, target, parts, row, styles, keep);
  // The cheaper copy is tried first. When it gives nothing it has also put nothing into keep, so
  // RewriteSheet can start over with the same styles and the same deque.
  std::optional<SheetOut> kept =
      RewriteSheetKeepingBlocks(files, source, target, parts.sheetPart, row, styles, keep);
  const SheetOut out =
      kept ? std::move(*kept) : RewriteSheet(zip, target, parts.sheetPart, row, styles, keep);
  if (stylesOut) {
    zip.PutDeflated(parts.stylesPart, {&*stylesOut});
  }
  workbook::LastEntry last;
  // The names of the parts whose ranges grew are gathered in last.trailing, so that WritePackage
  // knows them. Sheet and styles are not among them.
  GrowDataRanges(zip, target, parts.workbookPart, *workbookIndex, *parts.book, parts.active,
                 parts.sheetPart, out.rows.lastRow, out.rows.newRow, keep, &last.trailing);

  last.name = parts.sheetPart;
  // A piece has one of three sources and leaves the other two empty: a deflated part, literal
  // text, or a run of blocks kept from the source file.
  last.pieces.push_back({out.head, {}, {}});
  if (!out.dimensionName.empty()) {
    std::string slot = DimensionSlot(out.dimensionName, out.dimensionRef);
    if (!slot.empty()) {
      // Taken before the push, so the size is the index the slot is about to get: with only the
      // head in the list, 1.
      last.slotPiece = last.pieces.size();
      last.pieces.push_back({nullptr, std::move(slot), {}});
    }  // else a range that does not fit: left out, as Excel allows
  }
  if (out.mid != nullptr) {
    last.pieces.push_back({out.mid, {}, {}});
  }
  // The body continues the deflate stream of the kept blocks, so no other piece may come between
  // these two.
  if (out.kept) {
    last.pieces.push_back({nullptr, {}, out.kept});
  }
  last.pieces.push_back({out.body, {}, {}});
  // The flush point lies right after the new row. The body was pushed last and the tail is not in
  // the list yet, so size() - 1 is the body: with head, slot and body it is 2. Pushing the tail
  // earlier would move the flush point behind the end of the sheet.
  if (out.tail->Size() <= kMaxInPlaceTail) {
    last.flushAfter = last.pieces.size() - 1;
    last.note = InPlaceNote(out.rows.newRow, out.prefix);
  } else {
    // With a tail above the limit the file is not prepared for in-place appends: no flush point,
    // no note, and the dimension, though still written with its blanks, is not marked as a slot.
    last.slotPiece = workbook::LastEntry::kNone;
  }
  last.pieces.push_back({out.tail, {}, {}});
  // The pieces and the recorded puts point into keep and stylesOut, which therefore have to live
  // up to this call.
  workbook::WritePackage(files, source, target, zip.Puts(), last);
  if (rows != nullptr) {
    *rows = out.rows;
  }
  return true;
}

SheetOut RewriteSheet(workbook::ZipArchive& zip, const std::filesystem::path& target,
                      const std::string& sheetPart, const std::vector<WorkbookCell>& row,
                      const StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep) {
  const std::optional<zip_uint64_t> sheetIndex = zip.Find(sheetPart);
  zip_stat_t sheetStat;
  zip_stat_init(&sheetStat);
  // libzip marks in `valid` which fields it filled in. An unknown size counts as 0, which leads to
  // the single pass below.
  if (zip_stat_index(zip.Get(), *sheetIndex, 0, &sheetStat) != 0 ||
      (sheetStat.valid & ZIP_STAT_SIZE) == 0) {
    sheetStat.size = 0;
  }
  // The uncompressed size decides: above 8 MiB (8388608 bytes) the parallel scan is tried, at
  // exactly that size or less it is not. A scan that gives nothing falls through to the single
  // pass.
  if (sheetStat.size > (std::uint64_t{8} << 20)) {
    if (auto out = RewriteSheetInParallel(zip, target, sheetPart, *sheetIndex, sheetStat.size, row,
                                          styles, keep)) {
      return *out;
    }
  }
  return RewriteSheetInOnePass(zip, target, sheetPart, *sheetIndex, sheetStat.size, row, styles,
                               keep);
}

// Callers pass the row just added, which is the last row for the next append. Row 12 with the
// prefix x gives r=12;p=x.
std::string InPlaceNote(std::int64_t lastRow, std::string_view prefix) {
  return "r=" + std::to_string(lastRow) + ";p=" + std::string(prefix);
}

std::string DimensionSlot(std::string_view name, std::string_view ref) {
  constexpr std::size_t kRoom = 24 + 48;
  // += for the reason DimensionText gives.
  std::string tag = "<";
  tag += name;
  tag += " ref=\"";
  tag += Escaped(ref);
  tag += '"';
  // The width depends on the name alone, never on the range, so a longer range can later take the
  // place of blanks without moving what follows. For the name dimension it is 1 + 9 + 8 + 72 + 2 =
  // 92 characters. The blanks come to 73 less the length of the range: 67 for A1:C10, and 52 for
  // the longest pair of cells, XFD1048576:XFD1048576. An escaped range over 73 characters does not
  // fit.
  const std::size_t width = 1 + name.size() + 8 + kRoom + 2;
  if (tag.size() + 2 > width) {
    return {};
  }
  tag.append(width - tag.size() - 2, ' ');
  return tag + "/>";
}

// Styles for the date and time cells, reused when the file has them; the
// new styles part in `stylesOut` when it had to change.
StyleIndexes RewriteStyles(workbook::ZipArchive& zip, const std::filesystem::path& target,
                           const SheetParts& parts, const std::vector<WorkbookCell>& row,
                           std::optional<workbook::DeflatedPart>& stylesOut) {
  StyleIndexes styles;
  // A row without dates or times gets the default indexes, and styles.xml is not even parsed.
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
      // The part is made before it is known whether anything changes, because AddDateStyles writes
      // into it. Callers only look at whether stylesOut holds a part, hence the reset below when
      // nothing was added.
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

std::vector<workbook::Splice> GrowNameSplices(const WorkbookReader& book,
                                              const std::string& sheetName, std::int64_t lastRow,
                                              std::int64_t newRow) {
  std::vector<workbook::Splice> splices;
  for (const auto& name : book.definedNames) {
    if (const auto grown = GrownName(name.text, sheetName, lastRow, newRow)) {
      // The reader collected the name as parsed text, with entities resolved, while the splice
      // replaces raw bytes of the part, so the text has to be escaped again. The lambda holds its
      // own copy, as it runs long after this loop.
      const std::string text = Escaped(*grown);
      splices.push_back({name.offset, name.length, [text](std::string_view) { return text; }});
    }
  }
  return splices;
}

std::vector<workbook::Splice> GrowTableSplices(const TableReader& table, std::int64_t lastRow,
                                               std::int64_t newRow) {
  // A totals row is itself the end of the table, so such a table never grows. Otherwise, with
  // lastRow 10 and newRow 11, A1:C10 becomes A1:C11.
  const auto grown = table.totalsRow ? std::nullopt : GrownArea(table.ref, lastRow, newRow);
  if (!grown) {
    return {};  // a table that does not end at the last row, or ends with its totals
  }
  // The splice covers the whole start tag and gives it back with only ref changed, so the other
  // attributes stay.
  std::vector<workbook::Splice> splices{
      {table.tableOffset, table.tableLength, [grown](std::string_view tag) {
         return workbook::SetTagAttribute(tag, "ref", "", *grown);
       }}};
  // The filter has a range of its own and is checked by itself: one that does not end at lastRow
  // stays as it is while the table grows.
  if (table.sawAutoFilter) {
    if (const auto filter = GrownArea(table.autoFilterRef, lastRow, newRow)) {
      splices.push_back(
          {table.autoFilterOffset, table.autoFilterLength, [filter](std::string_view tag) {
             return workbook::SetTagAttribute(tag, "ref", "", *filter);
           }});
    }
  }
  return splices;
}

std::string Spliced(const std::string& text, std::vector<workbook::Splice> splices) {
  // The splices are applied in one forward pass over the text, so they must come in order of
  // offset. The vector is taken by value, and the caller's order is not disturbed.
  std::sort(splices.begin(), splices.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::string out;
  workbook::CopyWithSplices([&](const workbook::ByteSink& sink) { sink(text.data(), text.size()); },
                            std::move(splices),
                            [&](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

void GrowDataRanges(workbook::ZipArchive& zip, const std::filesystem::path& target,
                    const std::string& workbookPart, zip_uint64_t workbookIndex,
                    const WorkbookReader& book, std::size_t active, const std::string& sheetPart,
                    std::int64_t lastRow, std::int64_t newRow,
                    std::deque<workbook::DeflatedPart>& keep, std::vector<std::string>* grown) {
  // An active index past the end of the list gives an empty name instead of a read outside the
  // vector.
  const std::string sheetName = active < book.sheetNames.size() ? book.sheetNames[active] : "";
  std::vector<workbook::Splice> splices = GrowNameSplices(book, sheetName, lastRow, newRow);
  // This has to stay ahead of the calcPr splices: at this point the list holds only grown names,
  // and a changed calculation flag alone must not report the workbook part as grown.
  if (grown != nullptr && !splices.empty()) {
    grown->push_back(workbookPart);
  }
  // Without a calcPr a new one goes in as a splice of length 0 at the place the reader noted, with
  // the prefix of the root element so that it falls in the main namespace.
  if (!book.sawCalcPr) {
    const std::string tag = "<" + Prefixed(book.prefix, "calcPr") + " fullCalcOnLoad=\"1\"/>";
    // XML Schema has two spellings of a true boolean, 1 and true. Either one means the flag is
    // set, and if no name grew either, workbook.xml is not written again.
    splices.push_back({book.calcPrAt, 0, [tag](std::string_view) { return tag; }});
  } else if (book.fullCalcOnLoad != "1" && book.fullCalcOnLoad != "true") {
    splices.push_back({book.calcPrOffset, book.calcPrLength, [](std::string_view tag) {
                         return workbook::SetTagAttribute(tag, "fullCalcOnLoad", "", "1");
                       }});
  }
  if (!splices.empty()) {
    std::sort(splices.begin(), splices.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    PutEdited(zip, target, workbookPart, workbookIndex, std::move(splices), keep);
  }

  // The sheet's tables.
  const auto sheetRels = zip.Find(RelsPartOf(sheetPart));
  // Tables hang on the sheet through its relationships, so a sheet without that part has none to
  // grow.
  if (!sheetRels) {
    return;
  }
  RelsReader rels;
  rels.ParseEntry(zip, *sheetRels, kSmallPart, RelsPartOf(sheetPart));
  for (const auto& rel : rels.rels) {
    // Only the end of the type is compared, since the transitional and strict forms of the format
    // use different namespaces before it.
    if (rel.external || !TypeEndsWith(rel.type, "/table")) {
      continue;
    }
    // Targets are relative to the sheet's folder: ../tables/table1.xml seen from xl/worksheets is
    // xl/tables/table1.xml. A target that is not in the archive is skipped, not treated as an
    // error.
    const std::string tablePart = ResolvePart(PartFolderOf(sheetPart), rel.target);
    const auto tableIndex = zip.Find(tablePart);
    if (!tableIndex) {
      continue;
    }
    TableReader table;
    table.ParseEntry(zip, *tableIndex, kSmallPart, tablePart);
    auto tableSplices = GrowTableSplices(table, lastRow, newRow);
    if (tableSplices.empty()) {
      continue;
    }
    if (grown != nullptr) {
      grown->push_back(tablePart);
    }
    // PutEdited does not sort. The table's start tag comes before the filter nested in it, so
    // these splices are already in order.
    PutEdited(zip, target, tablePart, *tableIndex, std::move(tableSplices), keep);
  }
}

// Puts part `name` (entry `index`) again with `splices` applied, deflated
// into a scratch file that `keep` holds until the archive is closed.
void PutEdited(workbook::ZipArchive& zip, const std::filesystem::path& target,
               const std::string& name, zip_uint64_t index, std::vector<workbook::Splice> splices,
               std::deque<workbook::DeflatedPart>& keep) {
  // The argument is worked out before the element is added, so an empty deque gives .part0, and
  // the growing size keeps the suffixes made here apart. A deque leaves its elements in place when
  // it grows at the end; a vector could move them and break the pointers already given to the
  // archive.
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
    // New ids start above the highest one in the file, and at 164 at the least, because lower ids
    // are reserved for built-in formats. A file whose highest id is 170 gets 171.
    for (const auto& [id, code] : numFmts) {
      nextFmt_ = std::max(nextFmt_, id + 1);
    }
  }

  // The index of the cell format for `code`, added when there is none.
  int Find(std::string_view code) {
    const std::string& p = scan_.prefix;
    long fmtId = -1;
    const std::string meaning = workbook::FormatMeaning(code);
    // The map runs in order of id, so among formats with the same meaning the lowest id is taken.
    for (const auto& [id, existing] : numFmts) {
      if (workbook::FormatMeaning(existing) == meaning) {
        fmtId = id;
        break;
      }
    }
    if (fmtId < 0) {
      fmtId = nextFmt_++;
      // Also entered in the map, so that a later search finds it and the size of the map is the
      // new count for numFmts.
      numFmts[fmtId] = std::string(code);
      addedFmts += "<" + Prefixed(p, "numFmt") + " numFmtId=\"" + std::to_string(fmtId) +
                   "\" formatCode=\"" + Escaped(code) + "\"/>";
    } else {
      for (std::size_t i = 0; i < scan_.xfs.size(); ++i) {
        const Xf& xf = scan_.xfs[i];
        // A cell format with a font, fill, border, parent style or child elements of its own would
        // change more than the number format, so it is passed over. A cell refers to a format by
        // its position, which is why the index is returned.
        if (xf.numFmtId == fmtId && xf.fontId == 0 && xf.fillId == 0 && xf.borderId == 0 &&
            xf.xfId == 0 && !xf.hasChildren) {
          return static_cast<int>(i);
        }
      }
    }
    addedXfs += "<" + Prefixed(p, "xf") + " numFmtId=\"" + std::to_string(fmtId) +
                "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>";
    // The old count is the index of the element just added: with 5 formats in the file the first
    // new one is 5, and the count becomes 6.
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
  // The tag must end in the two characters of an empty element's close. They are cut off, with the
  // blanks before them, so that the tag can be closed as an opening one and take the content.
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
      // The schema puts numFmts first among the children of the root, so a new block goes right
      // behind the root's start tag.
      splices.push_back({scan.sheetStartEnd, 0, [block](std::string_view) { return block; }});
    } else if (scan.numFmtsEmpty) {
      splices.push_back({scan.numFmtsOffset, scan.numFmtsLength, [=](std::string_view tag) {
                           return FilledEmptyTag(tag, fmtCount, addedFmts, name);
                         }});
    } else {
      // A filled list needs two splices: the count in its start tag and the new elements before
      // its end tag. The lambdas capture copies, since they run after this function has returned.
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
    // There is no branch for a missing cellXfs: RewriteStyles calls AddDateStyles only when the
    // scanner saw one.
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
    // An index of 0 stands for not looked up yet, so a second date in the row uses the format
    // found for the first and adds no duplicate.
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
  // Without an archive or an output part the caller still gets the indexes, and learns from
  // `changed` whether the file lacks a format; nothing is written.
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
