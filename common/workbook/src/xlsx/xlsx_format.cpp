// .xlsx: a new workbook is written whole; an append is made in place when
// the file has a flush point of ours, else it is the full rewrite: the
// active sheet's part streamed once (scanned in parallel when it is big)
// and copied with the new row into a file that has its flush point, date
// styles added to styles.xml only when the file lacks them, and every other
// entry carried over unchanged (its compressed bytes are copied, not
// recompressed). A zip our own writer cannot write (zip64) is rewritten
// through libzip and prepared for in-place appends after.
//
// Text cells are written as inline strings, so the shared string table of a
// foreign workbook is rarely rewritten; spreadsheet programs read both. The
// exception is a text holding "_xHHHH_", which only reads back everywhere as
// an escaped shared string (HoldsEscape).
#include "quorin/xlsx_format.h"

#include <cctype>
#include <charconv>
#include <deque>
#include <future>
#include <map>

#include "cells/cell_text.h"
#include "cells/number_format.h"
#include "format_edge.h"
#include "quorin/text_util.h"
#include "rows_after_rewrite.h"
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
  // The group's first row goes in with the new file, the rest in place
  // after it (rows_after_rewrite.h).
  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<std::vector<WorkbookCell>>& rows) const override {
    CreateWithRow(files, target, header, rows.front());
    AppendRestToNewFile(*this, files, target, rows, RewriteOne(files, {}));
  }

  std::size_t Append(FileSystem& files, const std::filesystem::path& source,
                     const std::filesystem::path& target,
                     const std::vector<std::vector<WorkbookCell>>& rows) const override {
    return AppendNoted(files, source, target, rows, {});
  }

  std::size_t AppendNoted(FileSystem& files, const std::filesystem::path& source,
                          const std::filesystem::path& target,
                          const std::vector<std::vector<WorkbookCell>>& rows,
                          const std::function<void(const std::string&)>& note) const override {
    RewriteOne(files, note)(source, target, rows.front());
    AppendRestToNewFile(*this, files, target, rows, RewriteOne(files, {}));
    return rows.size();
  }

  // The full rewrite with one row: in the pass that prepares the file for
  // in-place appends where it can, else through libzip and prepared after.
  // The rows of padding it leaves out are told to `note`.
  static RewriteOneRow RewriteOne(FileSystem& files, std::function<void(const std::string&)> note) {
    return [&files, note = std::move(note)](const std::filesystem::path& source,
                                            const std::filesystem::path& target,
                                            const std::vector<WorkbookCell>& row) {
      SheetRows rows;
      if (!RewriteForInPlace(files, source, target, row, &rows)) {
        Rewrite(source, target, row, &rows);
        PrepareInPlace(files, target);
      }
      if (rows.paddingFrom != 0 && note) {
        note("Prazne oblikovane vrstice od " + std::to_string(rows.paddingFrom) +
             " do konca lista so izpuščene");
      }
    };
  }

  static void CreateWithRow(FileSystem& files, const std::filesystem::path& target,
                            const HeaderRow& header, const std::vector<WorkbookCell>& row) {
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

  // An append that writes only the new row, the end of the sheet part and
  // the zip's directory: possible when the sheet part ends the file with a
  // flush point recorded by an earlier append of ours (zip_tail.h), and the
  // row changes nothing else but the parts written after the sheet (the
  // full calculation is asked for already, the tables and defined names that
  // end at the last row follow the sheet, the date styles are there).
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
      WithWorkbookErrors([&] {
        workbook::AppendAtFlushPoint(target.files, target.file, *file, *directory, plan->tail,
                                     insert, plan->newTail, InPlaceNote(plan->newRow, plan->prefix),
                                     plan->dimension, target.owner, plan->trailing);
      });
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
    std::vector<workbook::TrailingText> trailing;  // the grown parts after the sheet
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
      WithWorkbookErrors([&] { found.emplace(FindSheetParts(zip)); });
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
    if (!GrowRangesInPlace(file, directory, zip, parts, *tail, plan) ||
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

  // The parts with ranges that end at the last row, grown by the new row
  // into `plan.trailing`: workbook.xml for its defined names over the
  // sheet, the sheet's tables. Possible in place only when they trail the
  // sheet (the full rewrite puts them there); false otherwise, or when one
  // cannot be read.
  static bool GrowRangesInPlace(PatchFile& file, const workbook::ZipDirectory& directory,
                                const DirectoryParts& zip, const SheetParts& parts,
                                const workbook::ZipTail& tail, InPlacePlan& plan) {
    const auto grow = [&](const std::string& part, std::vector<workbook::Splice> splices) {
      const workbook::ZipEntryRecord* entry = directory.Find(part);
      if (entry == nullptr ||
          std::find(tail.trailing.begin(), tail.trailing.end(), entry) == tail.trailing.end()) {
        return false;
      }
      const auto text =
          workbook::ReadZipEntry(file, directory, entry->name, DirectoryParts::kMaxPart);
      if (!text) {
        return false;
      }
      // The offsets are of this very text: the part was parsed from it.
      plan.trailing.push_back({entry->name, Spliced(*text, std::move(splices))});
      return true;
    };
    const WorkbookReader& book = *parts.book;
    const std::string sheetName =
        parts.active < book.sheetNames.size() ? book.sheetNames[parts.active] : "";
    auto names = GrowNameSplices(book, sheetName, plan.lastRow, plan.newRow);
    if (!names.empty() && !grow(parts.workbookPart, std::move(names))) {
      return false;
    }
    try {
      const bool grown = WithWorkbookErrors([&] {
        if (!zip.Resolve(RelsPartOf(parts.sheetPart))) {
          return true;
        }
        RelsReader rels;
        zip.Parse(RelsPartOf(parts.sheetPart), rels);
        for (const auto& rel : rels.rels) {
          if (rel.external || !TypeEndsWith(rel.type, "/table")) {
            continue;
          }
          const std::string tablePart = ResolvePart(PartFolderOf(parts.sheetPart), rel.target);
          if (!zip.Resolve(tablePart)) {
            continue;
          }
          TableReader table;
          zip.Parse(tablePart, table);
          auto splices = GrowTableSplices(table, plan.lastRow, plan.newRow);
          if (!splices.empty() && !grow(tablePart, std::move(splices))) {
            return false;
          }
        }
        return true;
      });
      if (!grown) {
        return false;
      }
    } catch (const WorkbookReadError&) {
      return false;
    }
    return true;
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
      WithWorkbookErrors([&] { zip.Parse(parts.stylesPart, scan); });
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

  // Whether `tail` holds an autoFilter element under any prefix (not just
  // an attribute of that name: Gnumeric writes autoFilter="0" on every
  // sheetProtection).
  static bool NamesFilterElement(std::string_view tail) {
    constexpr std::string_view kName = "autoFilter";
    for (auto at = tail.find(kName); at != std::string_view::npos; at = tail.find(kName, at + 1)) {
      std::size_t start = at;
      while (start > 0 && (std::isalnum(static_cast<unsigned char>(tail[start - 1])) != 0 ||
                           tail[start - 1] == '_' || tail[start - 1] == '-' ||
                           tail[start - 1] == '.' || tail[start - 1] == ':')) {
        --start;
      }
      if (start > 0 && (tail[start - 1] == '<' || tail[start - 1] == '/')) {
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
      return !NamesFilterElement(tail);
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
  return WithContainerErrors(std::make_unique<XlsxFormat>());
}

}  // namespace quorin
