// .ods: a new workbook is written whole; an append copies the file, streams
// content.xml once to find the active table's last occupied row and once
// more to copy it with the new row spliced in, and lets libzip carry every
// other entry (styles.xml, settings.xml, pictures, ...) over unchanged.
// Either one then moves content.xml to the end of the zip with a flush
// point right after the active table's last occupied row (zip_tail.h), so
// that the next append is made in place: it writes the new row, the rest of
// content.xml after it (the rest of the table, the later tables, the
// ranges: its cost is bounded by what follows the table, not by its rows)
// and the zip's directory, under the rollback journal.
//
// The active table is the one settings.xml names as ActiveTable, the first
// table otherwise.
//
// Occupied rows. A table lists its rows in order, each row element standing
// for number-rows-repeated rows. A row is occupied when one of its cells has
// content (a value, a formula, text or any other child) or carries a cell
// style (formatting alone counts, as it does in .xlsx). The exception is a
// run of formatting-only rows that reaches the last row of the sheet: that is
// how spreadsheet programs store a format given to whole columns, and the
// rows in it are not rows anybody wrote, so they do not count. Row styles
// alone (a row height) do not make a row occupied. The new row replaces the
// first unoccupied row below the last occupied one; when that row is part of
// a repeated run, the run is split around it, so the table keeps its length.
#include "quorin/ods_format.h"

#include <charconv>
#include <optional>
#include <set>

#include "cells/cell_text.h"
#include "format_edge.h"
#include "ods/ods_in_place.h"
#include "rows_after_rewrite.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin {
namespace {

// The format is built of the pieces of its room.
using namespace ods;

class OdsFormat final : public WorkbookFormat {
 public:
  // The group's first row goes in with the new file, the rest in place
  // after it (rows_after_rewrite.h).
  void Create(FileSystem& files, const std::filesystem::path& target, const HeaderRow& header,
              const std::vector<std::vector<WorkbookCell>>& rows) const override {
    CreateWithRow(files, target, header, rows.front());
    AppendRestToNewFile(*this, files, target, rows, RewriteOne(files));
  }

  std::size_t Append(FileSystem& files, const std::filesystem::path& source,
                     const std::filesystem::path& target,
                     const std::vector<std::vector<WorkbookCell>>& rows) const override {
    RewriteOne(files)(source, target, rows.front());
    AppendRestToNewFile(*this, files, target, rows, RewriteOne(files));
    return rows.size();
  }

  // The full rewrite with one row, prepared for in-place appends after it.
  static RewriteOneRow RewriteOne(FileSystem& files) {
    return [&files](const std::filesystem::path& source, const std::filesystem::path& target,
                    const std::vector<WorkbookCell>& row) {
      Rewrite(source, target, row);
      PrepareInPlace(files, target);
    };
  }

  static void CreateWithRow(FileSystem& files, const std::filesystem::path& target,
                            const HeaderRow& header, const std::vector<WorkbookCell>& row) {
    auto zip = workbook::ZipArchive::Create(target);
    zip.PutText("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true);
    zip.PutText("META-INF/manifest.xml",
                std::string(kXmlHead) +
                    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:"
                    "manifest:1.0\" manifest:version=\"1.2\">"
                    "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\""
                    " manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
                    "<manifest:file-entry manifest:full-path=\"content.xml\""
                    " manifest:media-type=\"text/xml\"/>"
                    "<manifest:file-entry manifest:full-path=\"styles.xml\""
                    " manifest:media-type=\"text/xml\"/>"
                    "<manifest:file-entry manifest:full-path=\"meta.xml\""
                    " manifest:media-type=\"text/xml\"/>"
                    "</manifest:manifest>");
    zip.PutText("meta.xml", std::string(kXmlHead) + "<office:document-meta xmlns:office=\"" +
                                std::string(kOffice) +
                                "\" xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\""
                                " office:version=\"1.2\"><office:meta>"
                                "<meta:generator>Quorin</meta:generator></office:meta>"
                                "</office:document-meta>");
    zip.PutText("styles.xml", NewStyles());
    zip.PutText("content.xml", NewContent(header, row));
    zip.Close();
    PrepareInPlace(files, target);
  }

  // An append that writes only the new row, the end of content.xml after it
  // and the zip's directory: possible when content.xml ends the file with a
  // flush point recorded by an earlier append of ours (zip_tail.h) and the
  // row changes nothing before it (the date styles are there). Anything else
  // is left to the full rewrite, which prepares the file for the next one.
  bool AppendInPlace(const InPlaceAppend& target,
                     const std::vector<WorkbookCell>& row) const override {
    return AppendRowsInPlace(target, {row});
  }

  // Several rows as one change: each planned on the tail the one before it
  // leaves, as the next append would find it.
  bool AppendRowsInPlace(const InPlaceAppend& target,
                         const std::vector<std::vector<WorkbookCell>>& rows) const override {
    if (rows.empty()) {
      return false;
    }
    const auto file = target.files.OpenExisting(target.file);
    const auto directory = workbook::ReadZipDirectory(*file);
    if (!directory) {
      return false;  // the full rewrite says why
    }
    const auto tail = workbook::FindZipTail(*file, *directory, "content.xml", kMaxInPlaceTail);
    const auto note = tail ? InPlaceNote::Parse(tail->note) : std::nullopt;
    if (!note ||
        note->lastRow + rows.size() > static_cast<std::uint64_t>(workbook::kMaxSheetRows)) {
      return false;
    }
    InPlaceNote next = *note;
    std::string insert;
    std::string newTail = tail->tail;
    for (const auto& row : rows) {
      const unsigned needed = DateStylesFor(row);
      if ((needed & note->dateStyles) != needed) {
        return false;  // the full rewrite adds them
      }
      const auto planned = PlanInPlace(next, newTail, row);
      if (!planned) {
        return false;
      }
      insert += planned->insert;
      newTail = planned->newTail;
      next.lastRow += 1;
    }
    try {
      WithWorkbookErrors([&] {
        workbook::AppendAtFlushPoint(target.files, target.file, *file, *directory, *tail, insert,
                                     newTail, next.Text(), std::nullopt, target.owner);
      });
    } catch (const WorkbookWriteError&) {
      // Refused before anything was written (a part that would outgrow
      // the zip format without zip64): the full rewrite can do it.
      return false;
    }
    return true;
  }

 private:
  static void Rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::vector<WorkbookCell>& row) {
    auto zip = workbook::ZipArchive::CopyAndOpen(source, target);
    const std::string activeName = ActiveTableName(zip);
    const auto content = zip.Find("content.xml");
    if (!content) {
      throw WorkbookReadError("manjka del content.xml");
    }
    const std::uint64_t size = EntrySize(zip, *content);
    const int level = workbook::DeflateLevelFor(size);
    std::optional<workbook::DeflatedPart> out;
    out.emplace(target, ".content", level);
    if (!OnePass(zip, *content, activeName, row, *out)) {
      out.reset();
      out.emplace(target, ".content", level);
      TwoPasses(zip, *content, activeName, row, target, *out);
    }
    zip.PutDeflated("content.xml", {&*out});
    zip.Close();
  }
};

}  // namespace

std::unique_ptr<WorkbookFormat> MakeOdsFormat() {
  return WithContainerErrors(std::make_unique<OdsFormat>());
}

}  // namespace quorin
