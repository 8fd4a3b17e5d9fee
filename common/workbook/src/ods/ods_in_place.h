// The .ods in-place append: which date styles a file and a row need, the
// note kept with content.xml's flush point, the new row and tail from that
// tail, and the full rewrite's preparation of the file for the next one.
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
#include "ods/ods_rewrite.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::ods {

// ---- appending in place ------------------------------------------------------

// The largest end of content.xml after the active table's last row (the
// rest of that table, the later tables, the named ranges) that an in-place
// append compresses again each time; a larger one gets the full rewrite.
inline constexpr std::uint64_t kMaxInPlaceTail = std::uint64_t{4} << 20;

// The cell styles a date, a time, a date and time cell names: bits 1, 2, 4
// of a mask. A cell style that is there is used as it is (the full rewrite
// does not change it either, even when another program has given it a data
// style of its own name and dropped ours).
inline constexpr struct {
  CellType type;
  const char* cellStyle;
} kDateStyleNames[] = {{CellType::Date, kDateStyle},

                       {CellType::Time, kTimeStyle},

                       {CellType::DateTime, kDateTimeStyle}};

unsigned DateStylesOf(const std::set<std::string>& names);

unsigned DateStylesFor(const std::vector<WorkbookCell>& row);

// What an in-place append knows of content.xml before the flush point: the
// active table's last occupied row, which of the date styles are there, and
// the raw start tags of the root, the body, the spreadsheet and the table,
// under which the rest of the part (the tail) parses as it does in the whole.
struct InPlaceNote {
  std::uint64_t lastRow = 0;
  unsigned dateStyles = 0;  // DateStylesOf
  std::string context;

  std::string Text() const {
    return "ods1 r=" + std::to_string(lastRow) + " s=" + std::to_string(dateStyles) + "\n" +
           context;
  }
  static std::optional<InPlaceNote> Parse(std::string_view text) {
    const auto line = text.find('\n');
    const auto styles = text.find(" s=");
    if (!text.starts_with("ods1 r=") || line == std::string_view::npos || styles == line ||
        styles == std::string_view::npos || styles > line || line != styles + 4) {
      return std::nullopt;
    }
    InPlaceNote note;
    const std::string_view number = text.substr(7, styles - 7);
    const auto result = std::from_chars(number.data(), number.data() + number.size(), note.lastRow);
    if (result.ec != std::errc() || result.ptr != number.data() + number.size() ||
        note.lastRow < 1 || text[styles + 3] < '0' || text[styles + 3] > '7') {
      return std::nullopt;
    }
    note.dateStyles = static_cast<unsigned>(text[styles + 3] - '0');
    note.context = std::string(text.substr(line + 1));
    return note;
  }
};

struct InPlaceRows {
  std::string insert;   // the new row, at the flush point
  std::string newTail;  // what follows it
};

// The new row and the new tail for `row` below `note.lastRow`, from the
// tail: the first run of empty rows after the last occupied one gives up a
// row for it (as in the full rewrite), ranges ending at the last row grow.
// Nothing when the tail is not such that the new row goes right at its
// start, or it needs what lies before the flush point.
std::optional<InPlaceRows> PlanInPlace(const InPlaceNote& note, std::string_view tail,
                                       const std::vector<WorkbookCell>& row);

// The table settings.xml names active, empty when it names none.
std::string ActiveTableName(const workbook::ZipArchive& zip);

std::uint64_t EntrySize(const workbook::ZipArchive& zip, zip_uint64_t index);

// After a full rewrite into `target`: content.xml moved to the end of the
// file and deflated again with a flush point right after the active
// table's last occupied row, its note recorded beside it (zip_tail.h), so
// that the next append can be made in place. When the file does not allow
// it (a table without rows, a range before the flush point, a tail too
// large or of a shape the in-place append does not read) the rewrite
// stands as it is, and the next append is a full rewrite again.
void PrepareInPlace(FileSystem& files, const std::filesystem::path& target);

}  // namespace quorin::ods
