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
#include "xlsx/xlsx_rewrite.h"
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
  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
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
    PrepareInPlace(files, target);
  }

  void Append(FileSystem& files, const std::filesystem::path& source,
              const std::filesystem::path& target,
              const std::vector<WorkbookCell>& row) const override {
    Rewrite(source, target, row);
    PrepareInPlace(files, target);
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
    return AppendRowsInPlace(target, {row});
  }

  // Several rows go as one: written one after another below the last row,
  // the plan checked for all of their cells together.
  bool AppendRowsInPlace(const InPlaceAppend& target,
                         const std::vector<std::vector<WorkbookCell>>& rows) const override {
    std::vector<WorkbookCell> all;
    for (const auto& row : rows) {
      all.insert(all.end(), row.begin(), row.end());
    }
    if (rows.empty() || std::any_of(all.begin(), all.end(), [](const WorkbookCell& cell) {
          return cell.type == CellType::Text && HoldsEscape(cell.text);
        })) {
      return false;  // the shared string table changes too
    }
    const auto file = target.files.OpenExisting(target.file);
    const auto directory = workbook::ReadZipDirectory(*file);
    if (!directory) {
      return false;  // the full rewrite says why
    }
    const auto count = static_cast<std::int64_t>(rows.size());
    const auto plan = PlanInPlace(*file, *directory, all, count);
    if (!plan) {
      return false;
    }
    std::string insert;
    for (std::int64_t i = 0; i < count; ++i) {
      insert += RowXml(plan->lastRow + 1 + i, rows[static_cast<std::size_t>(i)], plan->styles,
                       plan->prefix);
    }
    try {
      workbook::AppendAtFlushPoint(target.files, target.file, *file, *directory, plan->tail, insert,
                                   plan->newTail, InPlaceNote(plan->newRow, plan->prefix),
                                   plan->dimension, target.owner);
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

  // The plan of an in-place append of `count` rows (`row`: all their
  // cells) to the file with `directory`; nothing when only the full
  // rewrite will do. newRow is the last new row.
  static std::optional<InPlacePlan> PlanInPlace(PatchFile& file,
                                                const workbook::ZipDirectory& directory,
                                                const std::vector<WorkbookCell>& row,
                                                std::int64_t count) {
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
    plan.newRow = plan.lastRow + count;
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
      const std::string tablePart = ResolvePart(PartFolderOf(sheetPart), rel.target);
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
  static void PrepareInPlace(FileSystem& files, const std::filesystem::path& target) {
    const std::filesystem::path scratch = WithSuffix(target, ".layout");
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
      workbook::RewriteWithFlushPoint(files, target, scratch, sheetPart, sheet.sheetDataEnd, cuts,
                                      InPlaceNote(sheet.lastRow, sheet.prefix),
                                      workbook::DeflateLevelFor(size), slot);
      files.Rename(scratch, target);
    } catch (const std::exception&) {
      try {
        files.Remove(scratch);
      } catch (const FileError&) {
        // Removed as a leftover by the next append.
      }
    }
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeXlsxFormat() {
  return std::make_unique<XlsxFormat>();
}

}  // namespace quorin
