// The styles and cells an .xlsx append writes: the shared string table's
// root, styles.xml's cell formats, the XML of a row of cells and the styles
// of a new workbook. Plain functions and one-call readers.
#pragma once

#include <zip.h>

#include <charconv>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cells/cell_text.h"
#include "cells/number_format.h"
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xlsx/xlsx_package.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::xlsx {

// ---- the shared string table ------------------------------------------------

// A part's root element: its start tag, its prefix, where its end tag is,
// and how many children of the local name `counted` it has.
class RootReader final : public workbook::XmlStream {
 public:
  explicit RootReader(std::string counted = {}) : counted_(std::move(counted)) {
    ReportDepthUpTo(2);
    RefuseOtherEncodings();
  }
  std::string uri, prefix;
  std::uint64_t startOffset = 0, startLength = 0;
  std::uint64_t endOffset = 0;
  bool empty = false;  // written as <root .../>
  long children = 0;
  bool hasCount = false, hasUniqueCount = false;
  long count = 0;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    if (++depth_ == 1) {
      uri = std::string(name.uri);
      prefix = std::string(name.prefix);
      startOffset = TagOffset();
      startLength = TagLength();
      const char* total = Attribute(attributes, "", "count");
      hasCount = total != nullptr;
      count = total != nullptr ? std::strtol(total, nullptr, 10) : 0;
      hasUniqueCount = Attribute(attributes, "", "uniqueCount") != nullptr;
    } else if (depth_ == 2 && name.local == counted_) {
      ++children;
    }
  }
  void End(const XmlName&) override {
    if (depth_-- == 1) {
      empty = TagLength() == 0;
      endOffset = TagOffset();
    }
  }

 private:
  std::string counted_;
  int depth_ = 0;
};

// Puts part `name` (entry `index`) again with `splices` applied.
void PutSpliced(workbook::ZipArchive& zip, const std::filesystem::path& target,
                const std::string& name, zip_uint64_t index, std::vector<workbook::Splice> splices,
                std::deque<workbook::DeflatedPart>& keep);

// The splice that puts `insert` at the end of the root element read by
// `root` (which may be written empty, as <root/>).
workbook::Splice AtRootEnd(const RootReader& root, std::string insert);

// ---- styles.xml -----------------------------------------------------------------

struct Xf {
  long numFmtId = 0, fontId = 0, fillId = 0, borderId = 0, xfId = 0;
  bool hasChildren = false;
};

class StylesScanner final : public workbook::XmlStream {
 public:
  std::string prefix;
  std::uint64_t sheetStartEnd = 0;  // just after <styleSheet ...>
  bool sawNumFmts = false, numFmtsEmpty = false;
  std::uint64_t numFmtsOffset = 0, numFmtsLength = 0, numFmtsEnd = 0;
  std::map<long, std::string> numFmts;
  bool sawCellXfs = false, cellXfsEmpty = false;
  std::uint64_t cellXfsOffset = 0, cellXfsLength = 0, cellXfsEnd = 0;
  std::vector<Xf> xfs;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    ++depth_;
    if (!IsMain(name.uri)) {
      return;
    }
    const auto number = [&](const char* key) {
      const char* value = Attribute(attributes, "", key);
      return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    };
    if (depth_ == 1 && name.local == "styleSheet") {
      prefix = std::string(name.prefix);
      sheetStartEnd = TagOffset() + TagLength();
    } else if (depth_ == 2 && name.local == "numFmts") {
      sawNumFmts = true;
      numFmtsOffset = TagOffset();
      numFmtsLength = TagLength();
    } else if (depth_ == 3 && name.local == "numFmt" && sawNumFmts && !sawCellXfs) {
      const char* code = Attribute(attributes, "", "formatCode");
      numFmts[number("numFmtId")] = code != nullptr ? code : "";
    } else if (depth_ == 2 && name.local == "cellXfs") {
      sawCellXfs = true;
      inCellXfs_ = true;
      cellXfsOffset = TagOffset();
      cellXfsLength = TagLength();
    } else if (depth_ == 3 && name.local == "xf" && inCellXfs_) {
      xfs.push_back(Xf{number("numFmtId"), number("fontId"), number("fillId"), number("borderId"),
                       number("xfId"), false});
    } else if (depth_ == 4 && inCellXfs_ && !xfs.empty()) {
      xfs.back().hasChildren = true;
    }
  }
  void End(const XmlName& name) override {
    --depth_;
    if (!IsMain(name.uri) || depth_ != 1) {
      return;
    }
    if (name.local == "numFmts") {
      if (TagLength() == 0) {
        numFmtsEmpty = true;
      } else {
        numFmtsEnd = TagOffset();
      }
    } else if (name.local == "cellXfs") {
      inCellXfs_ = false;
      if (TagLength() == 0) {
        cellXfsEmpty = true;
      } else {
        cellXfsEnd = TagOffset();
      }
    }
  }

 private:
  int depth_ = 0;
  bool inCellXfs_ = false;
};

// ---- writing cells -----------------------------------------------------------------

struct StyleIndexes {
  int date = 0, time = 0, dateTime = 0;
  // Text cells that go to the shared string table (column -> index there).
  std::map<int, long> shared;
};

// Whether `text` holds a "_xHHHH_" that readers would turn into a character.
// Such a text is written as a shared string with the escape's own escape
// ("_x005F_"): every reader undoes that in the shared string table, while in
// an inline string some undo it (SheetJS) and others do not (openpyxl,
// ExcelJS), so no inline form reads back the same everywhere.
bool HoldsEscape(std::string_view text);

// `text` escaped for XML, every "_xHHHH_" in it as "_x005F_xHHHH_".
std::string EscapedSharedText(std::string_view text);

// One <si> of the shared string table.
std::string SharedItem(std::string_view text, std::string_view prefix);

int StyleFor(CellType type, const StyleIndexes& styles);

// Whether a text needs xml:space="preserve" to keep its outer blanks.
bool KeepsSpace(std::string_view text);

std::string RowXml(std::int64_t rowNumber, const std::vector<WorkbookCell>& cells,
                   const StyleIndexes& styles, std::string_view prefix);

int LastColumn(const std::vector<WorkbookCell>& cells);

// ---- a new workbook ------------------------------------------------------------------

inline constexpr const char* kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string NewStyles();

// The date and time styles of a new workbook's styles.xml.
StyleIndexes NewStyleIndexes();

int HeaderStyle(const HeaderCell& cell);

std::string NewSheet(const HeaderRow& header, const std::vector<WorkbookCell>& row,
                     const StyleIndexes& styles);

}  // namespace quorin::xlsx
