// .xlsx: a new workbook is written whole; an append copies the file, streams
// the active sheet's part once to find its last row and once more to copy it
// with the new row spliced in, adds date styles to styles.xml only when the
// file lacks them, and lets libzip carry every other entry over unchanged
// (its compressed bytes are copied, not recompressed).
//
// Text cells are written as inline strings, so the shared string table of a
// foreign workbook is rarely rewritten; spreadsheet programs read both. The
// exception is a text holding "_xHHHH_", which only reads back everywhere as
// an escaped shared string (HoldsEscape).
#include "quorin/xlsx_format.h"

#include <charconv>
#include <deque>
#include <future>
#include <map>

#include "cells/cell_text.h"
#include "cells/number_format.h"
#include "quorin/text_util.h"
#include "xlsx/sheet_parts.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin {
namespace {

// The format is built of the pieces of its room.
using namespace xlsx;

class XlsxFormat final : public WorkbookFormat {
 public:
  void Create(const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<WorkbookCell>& row) const override {
    StyleIndexes styles = NewStyleIndexes();
    std::string sharedItems;
    for (const auto& cell : row) {
      if (cell.type == CellType::Text && HoldsEscape(cell.text)) {
        styles.shared[cell.column] = static_cast<long>(styles.shared.size());
        sharedItems += SharedItem(cell.text, "");
      }
    }
    const bool shared = !styles.shared.empty();
    auto zip = workbook::ZipArchive::Create(target);
    zip.PutText("[Content_Types].xml",
                std::string(kXmlHead) +
                    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                    "<Default Extension=\"rels\" "
                    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                    "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                    "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>" +
                    (shared ? "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" +
                                  std::string(kSharedStringsType) + "\"/>"
                            : std::string()) +
                    "</Types>");
    zip.PutText("_rels/.rels",
                std::string(kXmlHead) + "<Relationships xmlns=\"" + std::string(kPackageRel) +
                    "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRel) +
                    "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    zip.PutText("xl/workbook.xml",
                std::string(kXmlHead) + "<workbook xmlns=\"" + std::string(kMain) +
                    "\" xmlns:r=\"" + std::string(kRel) +
                    "\"><bookViews><workbookView activeTab=\"0\"/></bookViews>"
                    "<sheets><sheet name=\"vaga\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
                    // As every append would ask (the next ones then leave
                    // workbook.xml alone).
                    "<calcPr fullCalcOnLoad=\"1\"/>"
                    "</workbook>");
    zip.PutText("xl/_rels/workbook.xml.rels",
                std::string(kXmlHead) + "<Relationships xmlns=\"" + std::string(kPackageRel) +
                    "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRel) +
                    "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                    "<Relationship Id=\"rId2\" Type=\"" +
                    std::string(kRel) + "/styles\" Target=\"styles.xml\"/>" +
                    (shared ? "<Relationship Id=\"rId3\" Type=\"" + std::string(kRel) +
                                  "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
                            : std::string()) +
                    "</Relationships>");
    zip.PutText("xl/styles.xml", NewStyles());
    if (shared) {
      const std::string count = std::to_string(styles.shared.size());
      zip.PutText("xl/sharedStrings.xml",
                  std::string(kXmlHead) + "<sst xmlns=\"" + std::string(kMain) + "\" count=\"" +
                      count + "\" uniqueCount=\"" + count + "\">" + sharedItems + "</sst>");
    }
    zip.PutText("xl/worksheets/sheet1.xml", NewSheet(header, row, styles));
    zip.Close();
    PrepareInPlace(target);
  }

  void Append(const std::filesystem::path& source, const std::filesystem::path& target,
              const std::vector<WorkbookCell>& row) const override {
    Rewrite(source, target, row);
    PrepareInPlace(target);
  }

  // An append that writes only the new row, the end of the sheet part and
  // the zip's directory: possible when the sheet part ends the file with a
  // flush point recorded by an earlier append of ours (zip_tail.h), and the
  // row changes nothing else (the full calculation is asked for already, no
  // table or defined name ends at the last row, the date styles are there).
  // Anything else is left to the full rewrite, which prepares the file for
  // the next in-place append.
  bool AppendInPlace(const InPlaceAppend& target,
                     const std::vector<WorkbookCell>& row) const override {
    if (std::any_of(row.begin(), row.end(), [](const WorkbookCell& cell) {
          return cell.type == CellType::Text && HoldsEscape(cell.text);
        })) {
      return false;  // the shared string table changes too
    }
    const auto file = target.files.OpenExisting(target.file);
    const auto directory = workbook::ReadZipDirectory(*file);
    if (!directory) {
      return false;  // the full rewrite says why
    }
    const auto plan = PlanInPlace(*file, *directory, row);
    if (!plan) {
      return false;
    }
    try {
      workbook::AppendAtFlushPoint(target.files, target.file, *file, *directory, plan->tail,
                                   RowXml(plan->newRow, row, plan->styles, plan->prefix),
                                   plan->newTail, InPlaceNote(plan->newRow, plan->prefix),
                                   plan->dimension);
    } catch (const WorkbookWriteError&) {
      // Refused before anything was written (a part that would outgrow
      // the zip format without zip64): the full rewrite can do it.
      return false;
    }
    return true;
  }

 private:
  // What an in-place append writes: the new row below `lastRow`, the new end
  // of the sheet part after it, and the grown dimension in its slot.
  struct InPlacePlan {
    workbook::ZipTail tail;
    std::int64_t lastRow = 0;
    std::int64_t newRow = 0;
    std::string prefix;  // of the sheet's namespace
    StyleIndexes styles;
    std::string newTail;
    std::optional<std::string> dimension;
  };

  // The plan of an in-place append to the file with `directory`; nothing
  // when only the full rewrite will do.
  static std::optional<InPlacePlan> PlanInPlace(PatchFile& file,
                                                const workbook::ZipDirectory& directory,
                                                const std::vector<WorkbookCell>& row) {
    const DirectoryParts zip(file, directory);
    std::optional<SheetParts> found;
    try {
      found.emplace(FindSheetParts(zip));
    } catch (const WorkbookReadError&) {
      return std::nullopt;
    }
    const SheetParts& parts = *found;
    const WorkbookReader& book = *parts.book;
    if (!book.sawCalcPr || (book.fullCalcOnLoad != "1" && book.fullCalcOnLoad != "true")) {
      return std::nullopt;
    }
    auto tail = workbook::FindZipTail(file, directory, parts.sheetPart, kMaxInPlaceTail);
    InPlacePlan plan;
    if (!tail || !ParseInPlaceNote(tail->note, plan.lastRow, plan.prefix) ||
        !tail->tail.starts_with("</" + Prefixed(plan.prefix, "sheetData"))) {
      return std::nullopt;
    }
    plan.newRow = plan.lastRow + 1;
    if (plan.newRow > workbook::kMaxSheetRows) {
      return std::nullopt;  // the full rewrite refuses it
    }
    if (RangesGrow(zip, parts, plan.lastRow, plan.newRow) ||
        !DateStylesThere(zip, parts, row, plan.styles)) {
      return std::nullopt;
    }
    plan.newTail = tail->tail;
    if (!GrowTailFilter(plan.newTail, plan.prefix, plan.lastRow, plan.newRow)) {
      return std::nullopt;
    }
    if (tail->slotOffset != 0) {
      plan.dimension = GrownDimension(tail->slot, row, plan.newRow);
      if (!plan.dimension) {
        return std::nullopt;
      }
    }
    plan.tail = std::move(*tail);
    return plan;
  }

  // Whether a defined name or a table ends at the last row (and would have
  // to grow with the new one); true also when the tables cannot be read.
  static bool RangesGrow(const DirectoryParts& zip, const SheetParts& parts, std::int64_t lastRow,
                         std::int64_t newRow) {
    const WorkbookReader& book = *parts.book;
    const std::string sheetName =
        parts.active < book.sheetNames.size() ? book.sheetNames[parts.active] : "";
    for (const auto& name : book.definedNames) {
      if (GrownName(name.text, sheetName, lastRow, newRow)) {
        return true;
      }
    }
    try {
      return TablesGrow(zip, parts.sheetPart, lastRow, newRow);
    } catch (const WorkbookReadError&) {
      return true;
    }
  }

  // Whether the styles a row's dates need are in styles.xml already (their
  // indexes in `styles`); true for a row without dates.
  static bool DateStylesThere(const DirectoryParts& zip, const SheetParts& parts,
                              const std::vector<WorkbookCell>& row, StyleIndexes& styles) {
    if (std::none_of(row.begin(), row.end(), [](const WorkbookCell& cell) {
          return cell.type == CellType::Date || cell.type == CellType::Time ||
                 cell.type == CellType::DateTime;
        })) {
      return true;
    }
    if (parts.stylesPart.empty() || !zip.Resolve(parts.stylesPart)) {
      return false;
    }
    StylesScanner scan;
    try {
      zip.Parse(parts.stylesPart, scan);
    } catch (const WorkbookReadError&) {
      return false;
    }
    if (!scan.sawCellXfs) {
      return false;
    }
    bool changed = false;
    styles = AddDateStyles(nullptr, 0, scan, row, nullptr, changed);
    return !changed;
  }

  // The dimension in its slot, written with room for any range, grown to
  // take in `newRow` and the row's columns; nothing when the slot does not
  // read as one. Its blanks may be tabs (they keep its CRC-32).
  static std::optional<std::string> GrownDimension(const std::string& slotBytes,
                                                   const std::vector<WorkbookCell>& row,
                                                   std::int64_t newRow) {
    std::string blanked = slotBytes;
    std::replace(blanked.begin(), blanked.end(), '\t', ' ');
    const std::string_view slot = blanked;
    const auto space = slot.find(' '), ref = slot.find(" ref=\"");
    const auto close = ref == std::string_view::npos ? ref : slot.find('"', ref + 6);
    if (!slot.starts_with("<") || close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view oldRef = slot.substr(ref + 6, close - ref - 6);
    const int lastColumn = std::max(LastColumnOf(oldRef), LastColumn(row));
    std::string dimension = DimensionSlot(
        slot.substr(1, space - 1),
        FirstCellOf(oldRef) + ":" + workbook::ColumnName(lastColumn) + std::to_string(newRow));
    if (dimension.empty()) {
      return std::nullopt;
    }
    return dimension;
  }

  // The largest end of a sheet (after its rows) that an in-place append
  // compresses again each time; a sheet with more gets the full rewrite.
  static constexpr std::uint64_t kMaxInPlaceTail = std::uint64_t{4} << 20;

  // <dimension ref="..."/> with room for the largest range ("A1:XFD1048576"
  // from any first cell): blanks before "/>", at least 48 of them, which an
  // in-place append turns into spaces or tabs so that the slot keeps its
  // CRC-32 (zip_tail.h). Empty when `ref` does not fit.
  static std::string DimensionSlot(std::string_view name, std::string_view ref) {
    constexpr std::size_t kRoom = 24 + 48;
    // Built with += : GCC 12 warns falsely (-Wrestrict, bug 105651) on
    // "<" + std::string at -O2 and above.
    std::string tag = "<";
    tag += name;
    tag += " ref=\"";
    tag += Escaped(ref);
    tag += '"';
    const std::size_t width = 1 + name.size() + 8 + kRoom + 2;
    if (tag.size() + 2 > width) {
      return {};
    }
    tag.append(width - tag.size() - 2, ' ');
    return tag + "/>";
  }

  // The note beside the flush point: the last row and the sheet's prefix.
  static std::string InPlaceNote(std::int64_t lastRow, std::string_view prefix) {
    return "r=" + std::to_string(lastRow) + ";p=" + std::string(prefix);
  }
  static bool ParseInPlaceNote(std::string_view note, std::int64_t& lastRow, std::string& prefix) {
    const auto semicolon = note.find(';');
    if (!note.starts_with("r=") || semicolon == std::string_view::npos ||
        note.substr(semicolon, 3) != ";p=") {
      return false;
    }
    const std::string_view number = note.substr(2, semicolon - 2);
    const auto result = std::from_chars(number.data(), number.data() + number.size(), lastRow);
    if (result.ec != std::errc() || result.ptr != number.data() + number.size() || lastRow < 1) {
      return false;
    }
    prefix = std::string(note.substr(semicolon + 3));
    return true;
  }

  // Whether a table of the sheet ends at the last row (it grows with it).
  static bool TablesGrow(const PartSource& zip, const std::string& sheetPart, std::int64_t lastRow,
                         std::int64_t newRow) {
    if (!zip.Resolve(RelsPartOf(sheetPart))) {
      return false;
    }
    RelsReader rels;
    zip.Parse(RelsPartOf(sheetPart), rels);
    for (const auto& rel : rels.rels) {
      if (rel.external || !TypeEndsWith(rel.type, "/table")) {
        continue;
      }
      const std::string tablePart = ResolvePart(FolderOf(sheetPart), rel.target);
      if (!zip.Resolve(tablePart)) {
        continue;
      }
      TableReader table;
      zip.Parse(tablePart, table);
      if (!table.totalsRow && GrownArea(table.ref, lastRow, newRow)) {
        return true;
      }
    }
    return false;
  }

  // The sheet's own filter, after the rows: grown in `tail` when it ends at
  // the last row. False when the end of the sheet cannot be read that way.
  static bool GrowTailFilter(std::string& tail, const std::string& prefix, std::int64_t lastRow,
                             std::int64_t newRow) {
    std::string open = "<";  // += for the reason DimensionSlot gives
    open += Prefixed(prefix, "autoFilter");
    const auto at = tail.find(open);
    if (at == std::string::npos) {
      return tail.find("autoFilter") == std::string::npos;
    }
    const auto end = tail.find('>', at);
    if (end == std::string::npos || tail.find(open, end) != std::string::npos ||
        tail.find("<!--") != std::string::npos || tail.find("<![CDATA[") != std::string::npos) {
      return false;
    }
    const std::string_view tag = std::string_view(tail).substr(at, end + 1 - at);
    const auto ref = tag.find(" ref=\"");
    if (ref == std::string_view::npos) {
      return true;
    }
    const auto close = tag.find('"', ref + 6);
    if (close == std::string_view::npos) {
      return false;
    }
    if (const auto grown = GrownArea(tag.substr(ref + 6, close - ref - 6), lastRow, newRow)) {
      tail.replace(at, tag.size(), workbook::SetTagAttribute(tag, "ref", "", *grown));
    }
    return true;
  }

  // After a full rewrite into `target`: the sheet part moved to the end of
  // the file, deflated again with a flush point just before the end of its
  // rows, and its <dimension> written with room in a slot of its own, so
  // that in-place appends keep it right. When that
  // cannot be done the rewrite stands as it is, and the next append is a
  // full rewrite again.
  static void PrepareInPlace(const std::filesystem::path& target) {
    const std::filesystem::path scratch = target.string() + ".layout";
    try {
      std::string sheetPart;
      SheetScanner sheet;
      std::uint64_t size = 0;
      {
        const auto zip = workbook::ZipArchive::Open(target, true);
        const SheetParts parts = FindSheetParts(ArchiveParts(zip));
        sheetPart = parts.sheetPart;
        const auto sheetIndex = zip.Find(sheetPart);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (!sheetIndex || zip_stat_index(zip.Get(), *sheetIndex, 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
          return;
        }
        size = stat.size;
        sheet.ParseEntry(zip, *sheetIndex, kSheetPart, sheetPart);
      }
      if (!sheet.sawSheetData || sheet.sheetDataEmpty || !sheet.sheetDataClosed ||
          sheet.lastRow < 1 || size - sheet.sheetDataEnd > kMaxInPlaceTail) {
        return;
      }
      std::vector<workbook::ZipCut> cuts;
      std::optional<workbook::ZipSlot> slot;
      if (sheet.sawDimension) {
        const std::string dimension =
            DimensionSlot(Prefixed(sheet.dimensionPrefix, "dimension"), sheet.dimensionRef);
        cuts.push_back({sheet.dimensionOffset, sheet.dimensionLength});
        if (!dimension.empty()) {
          slot = workbook::ZipSlot{sheet.dimensionOffset, dimension};
        }
      }
      workbook::RewriteWithFlushPoint(target, scratch, sheetPart, sheet.sheetDataEnd, cuts,
                                      InPlaceNote(sheet.lastRow, sheet.prefix),
                                      workbook::DeflateLevelFor(size), slot);
      std::filesystem::rename(scratch, target);
    } catch (const std::exception&) {
      std::error_code ignored;
      std::filesystem::remove(scratch, ignored);
    }
  }

  // The full rewrite: the file copied with the row and what grows with it.
  static void Rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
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

  // The sheet's last occupied row before the append and the new row's.
  struct SheetRows {
    std::int64_t lastRow = 0;
    std::int64_t newRow = 0;
  };

  // Styles for the date and time cells, reused when the file has them; the
  // new styles part in `stylesOut` when it had to change.
  static StyleIndexes RewriteStyles(workbook::ZipArchive& zip, const std::filesystem::path& target,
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
  static std::optional<SheetRows> RewriteSheetInParallel(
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
  static std::string DimensionTag(std::string_view prefix, std::string_view oldRef,
                                  const std::vector<WorkbookCell>& row, std::int64_t newRow) {
    const int lastColumn = std::max(LastColumnOf(oldRef), LastColumn(row));
    const std::string ref =
        FirstCellOf(oldRef) + ":" + workbook::ColumnName(lastColumn) + std::to_string(newRow);
    std::string tag = "<";  // += for the reason DimensionSlot gives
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
  static SheetRows RewriteSheetInOnePass(workbook::ZipArchive& zip,
                                         const std::filesystem::path& target,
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

  // The copy of the one pass: the bytes received and not yet written are
  // held until the scanner has seen past them; the old dimension is left
  // out (the head ends there), the new row goes in at the end of the rows,
  // and the sheet's filter grows with it.
  class OnePassCopy {
   public:
    OnePassCopy(const SheetScanner& sheet, const std::vector<WorkbookCell>& row,
                const StyleIndexes& styles, workbook::DeflatedPart& head,
                workbook::BackgroundDeflate& rest)
        : sheet_(sheet), row_(row), styles_(styles), head_(head), rest_(rest) {}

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
        inHead_ = false;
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
      if (watermark > holdStart_) {
        WriteUpTo(std::min(watermark, received));
      }
    }

   private:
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
      if (sheet_.sheetDataEmpty) {
        const std::string name = Prefixed(sheet_.prefix, "sheetData");
        insert = "<" + name + ">" + insert + "</" + name + ">";
      }
      WriteUpTo(at);
      SkipUpTo(at + length);
      Write(insert.data(), insert.size());
      rowDone_ = true;
    }
    void Write(const char* data, std::size_t size) {
      if (inHead_) {
        head_.Write(data, size);
      } else {
        rest_.Write(data, size);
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
    workbook::BackgroundDeflate& rest_;
    std::string hold_;             // bytes received and not yet written
    std::uint64_t holdStart_ = 0;  // offset of hold_[0] in the part
    bool inHead_ = true;
    bool dimensionDone_ = false, rowDone_ = false, autoFilterDone_ = false;
    std::int64_t newRow_ = 0;
  };

  // After the row went into `sheetPart` (whose last occupied row was
  // `lastRow`, the new one `newRow`): the ranges that end at the last row
  // grow by the new row, as they do when a person types below them (the
  // sheet's tables and their filters, defined names over the sheet), and
  // workbook.xml asks for a full calculation on the next load, so that
  // totals over the data are not shown with their old cached results.
  // Parts that need no change stay as they are.
  static void GrowDataRanges(workbook::ZipArchive& zip, const std::filesystem::path& target,
                             const std::string& workbookPart, zip_uint64_t workbookIndex,
                             const WorkbookReader& book, std::size_t active,
                             const std::string& sheetPart, std::int64_t lastRow,
                             std::int64_t newRow, std::deque<workbook::DeflatedPart>& keep) {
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
      const std::string tablePart = ResolvePart(FolderOf(sheetPart), rel.target);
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
  static void PutEdited(workbook::ZipArchive& zip, const std::filesystem::path& target,
                        const std::string& name, zip_uint64_t index,
                        std::vector<workbook::Splice> splices,
                        std::deque<workbook::DeflatedPart>& keep) {
    workbook::DeflatedPart& out = keep.emplace_back(target, ".part" + std::to_string(keep.size()));
    workbook::CopyWithSplices(workbook::EntrySource(zip, index, kSmallPart), std::move(splices),
                              [&](const char* data, std::size_t size) { out.Write(data, size); });
    out.Finish();
    zip.PutDeflated(name, {&out});
  }

 private:
  // Finds or adds one cell format per date/time type the row needs and writes
  // styles.xml with the additions to `out`.
  static StyleIndexes AddDateStyles(const workbook::ZipArchive* zip, zip_uint64_t index,
                                    const StylesScanner& scan, const std::vector<WorkbookCell>& row,
                                    workbook::DeflatedPart* out, bool& changed) {
    std::map<long, std::string> numFmts = scan.numFmts;
    std::string addedFmts, addedXfs;
    long nextFmt = 164;
    for (const auto& [id, code] : numFmts) {
      nextFmt = std::max(nextFmt, id + 1);
    }
    long xfCount = static_cast<long>(scan.xfs.size());
    const std::string p = scan.prefix;
    const auto find = [&](std::string_view code) -> int {
      long fmtId = -1;
      const std::string meaning = workbook::FormatMeaning(code);
      for (const auto& [id, existing] : numFmts) {
        if (workbook::FormatMeaning(existing) == meaning) {
          fmtId = id;
          break;
        }
      }
      if (fmtId < 0) {
        fmtId = nextFmt++;
        numFmts[fmtId] = std::string(code);
        addedFmts += "<" + Prefixed(p, "numFmt") + " numFmtId=\"" + std::to_string(fmtId) +
                     "\" formatCode=\"" + Escaped(code) + "\"/>";
      } else {
        for (std::size_t i = 0; i < scan.xfs.size(); ++i) {
          const Xf& xf = scan.xfs[i];
          if (xf.numFmtId == fmtId && xf.fontId == 0 && xf.fillId == 0 && xf.borderId == 0 &&
              xf.xfId == 0 && !xf.hasChildren) {
            return static_cast<int>(i);
          }
        }
      }
      addedXfs +=
          "<" + Prefixed(p, "xf") + " numFmtId=\"" + std::to_string(fmtId) +
          "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>";
      return static_cast<int>(xfCount++);
    };
    StyleIndexes styles;
    for (const auto& cell : row) {
      if (cell.type == CellType::Date && styles.date == 0) {
        styles.date = find(workbook::kDateCode);
      } else if (cell.type == CellType::Time && styles.time == 0) {
        styles.time = find(workbook::kTimeCode);
      } else if (cell.type == CellType::DateTime && styles.dateTime == 0) {
        styles.dateTime = find(workbook::kDateTimeCode);
      }
    }
    std::vector<workbook::Splice> splices;
    const std::string fmtCount = std::to_string(numFmts.size());
    if (!addedFmts.empty()) {
      const std::string name = Prefixed(p, "numFmts");
      if (!scan.sawNumFmts) {
        const std::string block =
            "<" + name + " count=\"" + fmtCount + "\">" + addedFmts + "</" + name + ">";
        splices.push_back({scan.sheetStartEnd, 0, [block](std::string_view) { return block; }});
      } else if (scan.numFmtsEmpty) {
        splices.push_back({scan.numFmtsOffset, scan.numFmtsLength, [=](std::string_view tag) {
                             std::string open =
                                 workbook::SetTagAttribute(tag, "count", "", fmtCount);
                             open.erase(open.size() - 2);  // "/>"
                             while (!open.empty() && open.back() == ' ') {
                               open.pop_back();
                             }
                             return open + ">" + addedFmts + "</" + name + ">";
                           }});
      } else {
        splices.push_back({scan.numFmtsOffset, scan.numFmtsLength, [=](std::string_view tag) {
                             return workbook::SetTagAttribute(tag, "count", "", fmtCount);
                           }});
        splices.push_back(
            {scan.numFmtsEnd, 0, [addedFmts](std::string_view) { return addedFmts; }});
      }
    }
    if (!addedXfs.empty()) {
      const std::string count = std::to_string(xfCount);
      const std::string name = Prefixed(p, "cellXfs");
      if (scan.cellXfsEmpty) {
        splices.push_back({scan.cellXfsOffset, scan.cellXfsLength, [=](std::string_view tag) {
                             std::string open = workbook::SetTagAttribute(tag, "count", "", count);
                             open.erase(open.size() - 2);
                             while (!open.empty() && open.back() == ' ') {
                               open.pop_back();
                             }
                             return open + ">" + addedXfs + "</" + name + ">";
                           }});
      } else {
        splices.push_back({scan.cellXfsOffset, scan.cellXfsLength, [=](std::string_view tag) {
                             return workbook::SetTagAttribute(tag, "count", "", count);
                           }});
        splices.push_back({scan.cellXfsEnd, 0, [addedXfs](std::string_view) { return addedXfs; }});
      }
    }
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
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeXlsxFormat() {
  return std::make_unique<XlsxFormat>();
}

}  // namespace quorin
