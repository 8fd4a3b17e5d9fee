// The full rewrite of an .ods content.xml with a new row: the ranges over
// the data grown, the row and date styles spliced in, in one pass where the
// file allows it and in two otherwise.
#pragma once

#include <zip.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cells/cell_text.h"
#include "ods/content_scan.h"
#include "ods/ods_new.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::ods {

// ---- ranges over the data -----------------------------------------------------

// Splits `text` at the last `separator` outside '...' quotes (npos: none).
std::size_t LastOutsideQuotes(std::string_view text, char separator);

// "$'Moj list'" -> "Moj list"; "Podatki" -> "Podatki".
std::string TableNameOf(std::string_view text);

// The row of a cell address part such as "$C$10" (0 when it is none).
std::uint64_t RowOf(std::string_view cell, std::size_t& digitsAt);

// A range address "Podatki.A1:Podatki.C10" over table `table` whose last row
// is `lastRow`, with that row made `newRow`; nothing for any other address.
std::optional<std::string> GrownAddress(std::string_view address, const std::string& table,
                                        std::uint64_t lastRow, std::uint64_t newRow);

// The row the new record goes to in `table`.
std::uint64_t NewRowOf(const TableScan& table);

// The splices that grow the database and named ranges that end at the
// table's last occupied row by the new row (a range in the table's own
// filter included), as they grow when a person types below them.
std::vector<workbook::Splice> RangeSplices(const ContentScanner& scan, const TableScan& table);

// The splice that puts the new row into `table`. Throws WorkbookWriteError
// for a full sheet.
workbook::Splice RowSplice(const ContentScanner& scan, const TableScan& table,
                           const std::vector<WorkbookCell>& row);

// The splice that adds the date styles the row needs, if any; known once
// the automatic styles have been read.
std::optional<workbook::Splice> StylesSplice(const ContentScanner& scan,
                                             const std::vector<WorkbookCell>& row);

// content.xml in one pass: what expat has parsed goes on to the deflater at
// once, except what lies after the active table's last occupied row (the new
// row goes there) and what lies after the place of the date styles until
// they are known. False, with nothing usable in `out`, when the content has
// to be read twice: the named active table is missing, or too much would
// have to wait.
bool OnePass(const workbook::ZipArchive& zip, zip_uint64_t index, const std::string& activeName,
             const std::vector<WorkbookCell>& row, workbook::DeflatedPart& out);

// content.xml read twice: once to scan it (kept beside, uncompressed), once
// to copy it with the splices.
void TwoPasses(const workbook::ZipArchive& zip, zip_uint64_t index, const std::string& activeName,
               const std::vector<WorkbookCell>& row, const std::filesystem::path& target,
               workbook::DeflatedPart& out);

}  // namespace quorin::ods
