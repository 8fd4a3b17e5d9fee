// The XML an .ods append and a new .ods workbook write: rows of cells, runs
// of empty rows, the date styles, and the parts of a new file. Plain
// functions, no state.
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
#include "ods/ods_names.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::ods {

// ---- writing ----------------------------------------------------------------------

std::string Two(int value);

std::string IsoDate(const LocalDateTime& at);

// A cell's text as its paragraphs: one text:p per line (the form
// LibreOffice writes, and the only one its reader keeps: it drops
// text:line-break and text:tab in cells), runs of blanks as text:s, since
// readers may collapse white space (a lone blank between other characters
// is kept as it is). Tabs stay characters, which every reader keeps.
std::string CellParagraphs(std::string_view text, const Prefixes& p);

// The cells of one row; `declarations` go on the row element.
std::string RowXml(const std::vector<WorkbookCell>& cells, const Prefixes& p,
                   std::string_view tablePrefix, const std::string& declarations);

std::string EmptyRows(std::uint64_t count, const Prefixes& p, std::string_view tablePrefix);

// Data styles and cell styles for the three date and time displays.
std::string DateStyles(const Prefixes& p, const std::set<std::string>& have);

inline constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string StandardNamespaces();

const char* HeaderStyle(const HeaderCell& cell);

std::string NewContent(const HeaderRow& header, const std::vector<WorkbookCell>& row);

std::string NewStyles();

}  // namespace quorin::ods
