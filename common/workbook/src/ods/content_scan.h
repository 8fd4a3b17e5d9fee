// content.xml of an .ods workbook scanned for an append: the active table's
// runs of rows, its last occupied row, the ranges over the data and the
// date styles the file has. A scanner belongs to the one call that made it.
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

// ---- content.xml ---------------------------------------------------------------

struct RowRun {
  std::uint64_t offset = 0, end = 0, startTagLength = 0;
  std::uint64_t firstRow = 0, repeat = 1;
};

struct TableScan {
  bool present = false;
  std::string name;    // table:name
  std::string prefix;  // of the table namespace on the table element
  std::uint64_t startOffset = 0, startLength = 0;
  bool empty = false;                 // <table:table .../>
  std::uint64_t lastOccupied = 0;     // 1-based, 0 for none
  std::uint64_t lastOccupiedEnd = 0;  // where the last occupied row element ends
  std::uint64_t nextRow = 1;
  std::vector<RowRun> after;        // the first unoccupied runs below lastOccupied (at most 2)
  std::uint64_t insertAt = 0;       // after the last row or column element, or the start tag
  std::string startTag, parentTag;  // raw, when the scanner keeps raw tags
};

std::uint64_t ParseRepeat(const char* text);

// A database range or a named range: its start tag and its address.
struct RangeTag {
  std::uint64_t offset = 0, length = 0;
  std::string attribute;  // table:target-range-address or table:cell-range-address
  std::string address;
};

class ContentScanner final : public workbook::XmlStream {
 public:
  // `rowsBefore`: the first table is the end of one whose rows 1..rowsBefore,
  // all of them occupied, came before it (an in-place append reads only what
  // follows the last occupied row).
  explicit ContentScanner(std::string activeName, std::uint64_t rowsBefore = 0)
      : activeName_(std::move(activeName)), rowsBefore_(rowsBefore) {
    RefuseOtherEncodings();
  }

  // Keeps the raw start tags of the root, the body and the tables and their
  // parent from `window`, the input from `*windowStart` on (the caller keeps
  // in it at least what follows the watermark before each chunk).
  void KeepRawTags(const std::string* window, const std::uint64_t* windowStart);
  std::string rootTag, bodyTag;

  TableScan first, named;
  bool sawStyles = false, stylesEmpty = false;
  bool stylesKnown = false;  // the automatic styles are read (or the body began without them)
  std::uint64_t stylesOffset = 0, stylesLength = 0, stylesEnd = 0;
  std::uint64_t bodyOffset = 0;
  std::set<std::string> styleNames;
  Prefixes prefixes;
  std::vector<RangeTag> ranges;

 protected:
  void Start(const XmlName& name, const char** attributes) override;
  void End(const XmlName& name) override;

 private:
  // The document's outline above the tables: the root, the automatic styles
  // and the body. True when the element is settled by it.
  bool StartOutline(const XmlName& name, const char** attributes);
  void StartRange(const XmlName& name, const char** attributes);
  // A table: scanned when it is the first or the active one, else passed
  // over (with the tables nested in a scanned one).
  void StartTable(const XmlName& name, const char** attributes);
  void StartRow(const char** attributes);
  void StartCell(const XmlName& name, const char** attributes);
  static bool IsColumnElement(const XmlName& name);

  void Occupy(std::uint64_t lastRow, std::uint64_t end);

  // The formatted empty rows kept aside are settled: padding when they reach
  // the sheet's last row, occupied rows otherwise (formatting a person put
  // on rows of their own, which new rows go below).
  void EndPadding();

  void SetUpPrefixes();

  std::string RawTag() const;

  std::string activeName_;
  std::uint64_t rowsBefore_ = 0;
  const std::string* window_ = nullptr;
  const std::uint64_t* windowStart_ = nullptr;
  std::string parentTag_;
  int depth_ = 0;
  bool inStyles_ = false;
  TableScan* current_ = nullptr;
  bool alsoFirst_ = false;
  int tableDepth_ = 0;
  int nested_ = 0;
  int rowDepth_ = 0;
  RowRun row_;
  bool rowHasContent_ = false;
  bool rowHasFormat_ = false;
  std::string rowFormat_;        // the row's formatting: its attributes and its cells' styles
  std::vector<RowRun> padding_;  // formatted empty rows not settled yet (the first few)
  std::string paddingFormat_;
  std::uint64_t paddingLast_ = 0, paddingEnd_ = 0;
  std::uint64_t columnEnd_ = 0;
};

}  // namespace quorin::ods
