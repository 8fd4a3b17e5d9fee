// The names an .ods append reads and writes: the OpenDocument namespaces,
// the prefixes a file declares for them, and settings.xml's active table.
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
#include "quorin/text_util.h"
#include "quorin/workbook_format.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::ods {

using workbook::Escaped;

using workbook::XmlName;

// Elements and attributes are matched by these URIs, since a file may bind any prefix to them. New
// workbooks also get them written out, so each string has to stay exact to the character.
inline constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";

inline constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";

inline constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

inline constexpr std::string_view kStyle = "urn:oasis:names:tc:opendocument:xmlns:style:1.0";

inline constexpr std::string_view kNumber = "urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0";

inline constexpr std::string_view kFo =
    "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0";

inline constexpr std::string_view kConfig = "urn:oasis:names:tc:opendocument:xmlns:config:1.0";

using workbook::kSmallPart;

// 2 GiB. The shift is made in 64 bits because 2 << 30 does not fit a 32-bit int.
inline constexpr std::uint64_t kContentPart = std::uint64_t{2} << 30;

// Rows counted past this are a damaged or hostile file, not a sheet.
inline constexpr std::uint64_t kMaxCountedRows = std::uint64_t{1} << 32;

// Cells name these styles and the in-place note keeps just one bit for each. After a rename, a
// file noted earlier would still pass that check and get cells naming a style it does not define.
inline constexpr const char* kDateStyle = "ce_quorin_d";

inline constexpr const char* kTimeStyle = "ce_quorin_t";

inline constexpr const char* kDateTimeStyle = "ce_quorin_dt";

// ---- namespace prefixes for what we insert ----------------------------------

struct Prefixes {
  // The defaults are the prefixes StandardNamespaces declares, so a plain Prefixes fits a new
  // workbook.
  std::string office = "office", table = "table", text = "text", style = "style", number = "number",
              fo = "fo";
  // Glued straight after an element name, so when not empty it has to begin with a blank.
  std::string declarations;  // xmlns for URIs the document root does not declare

  // An empty prefix gives the bare local name, with no colon: "table-row" and not ":table-row".
  std::string Name(const std::string& prefix, std::string_view local) const {
    return prefix.empty() ? std::string(local) : prefix + ":" + std::string(local);
  }
};

// ---- settings.xml ------------------------------------------------------------

class SettingsReader final : public workbook::XmlStream {
 public:
  SettingsReader() : XmlStream(true) {}
  std::string activeTable;

 protected:
  // The first ActiveTable item that ends settles the name; found_ keeps later ones from adding to
  // it.
  void Start(const XmlName& name, const char** attributes) override {
    if (name.Is(kConfig, "config-item") && !found_) {
      const char* item = Attribute(attributes, kConfig, "name");
      inActive_ = item != nullptr && std::string_view(item) == "ActiveTable";
    }
  }
  void End(const XmlName& name) override {
    if (name.Is(kConfig, "config-item") && inActive_) {
      inActive_ = false;
      found_ = true;
    }
  }
  // Text may arrive in pieces, so it is appended. The limit is checked before adding, so the
  // result can pass 4096 by part of one piece.
  void Text(std::string_view text) override {
    if (inActive_ && activeTable.size() < 4096) {
      activeTable += text;
    }
  }

 private:
  bool inActive_ = false;
  bool found_ = false;
};

}  // namespace quorin::ods
