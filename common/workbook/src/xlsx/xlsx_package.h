// The package of an .xlsx workbook as an append reads it: the namespaces
// and names of SpreadsheetML, the package's relationships and the workbook
// part (its sheets and which one is active). Readers belong to the one call
// that made them.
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
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::xlsx {

using workbook::Escaped;

using workbook::XmlName;

inline constexpr std::string_view kMain =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

inline constexpr std::string_view kMainStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";

inline constexpr std::string_view kRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

inline constexpr std::string_view kRelStrict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";

inline constexpr std::string_view kPackageRel =
    "http://schemas.openxmlformats.org/package/2006/relationships";

using workbook::kSmallPart;

inline constexpr std::uint64_t kSheetPart = std::uint64_t{2} << 30;

bool IsMain(std::string_view uri);

std::string Prefixed(std::string_view prefix, std::string_view local);

// ---- package relationships ----------------------------------------------

struct Relationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
};

class RelsReader final : public workbook::XmlStream {
 public:
  std::vector<Relationship> rels;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    if (name.Is(kPackageRel, "Relationship")) {
      Relationship rel;
      const auto get = [&](const char* key) {
        const char* value = Attribute(attributes, "", key);
        return std::string(value != nullptr ? value : "");
      };
      rel.id = get("Id");
      rel.type = get("Type");
      rel.target = get("Target");
      rel.external = get("TargetMode") == "External";
      rels.push_back(std::move(rel));
    }
  }
  void End(const XmlName&) override {}
};

bool TypeEndsWith(std::string_view type, std::string_view tail);

// A part name from a relationship target, relative to the folder `base`.
std::string ResolvePart(std::string_view base, std::string_view target);

std::string PartFolderOf(std::string_view part);

std::string RelsPartOf(std::string_view part);

// ---- workbook.xml -------------------------------------------------------------

// What an append reads of workbook.xml: the sheets, the view's active tab,
// and the places it may edit: calcPr (a full calculation on the next load,
// since cached results of formulas over the data are stale now) and the
// defined names (a name over the data grows with it).
class WorkbookReader final : public workbook::XmlStream {
 public:
  WorkbookReader() : XmlStream(true) { RefuseOtherEncodings(); }

  struct DefinedName {
    std::uint64_t offset = 0, length = 0;  // of its text, between the tags
    std::string text;
  };

  std::vector<std::string> sheetRelIds;
  std::vector<std::string> sheetNames;
  long activeTab = 0;
  std::string prefix;  // of the main namespace on the root element
  bool sawCalcPr = false;
  std::uint64_t calcPrOffset = 0, calcPrLength = 0;  // its start tag
  std::string fullCalcOnLoad;
  std::uint64_t calcPrAt = 0;  // where calcPr goes when there is none
  std::vector<DefinedName> definedNames;

 protected:
  void Start(const XmlName& name, const char** attributes) override {
    ++depth_;
    if (!IsMain(name.uri)) {
      return;
    }
    if (depth_ == 1) {
      prefix = std::string(name.prefix);
    } else if (name.local == "workbookView" && !seenView_) {
      seenView_ = true;
      if (const char* tab = Attribute(attributes, "", "activeTab")) {
        activeTab = std::strtol(tab, nullptr, 10);
      }
    } else if (name.local == "sheet" && depth_ == 3) {
      const char* id = Attribute(attributes, kRel, "id");
      if (id == nullptr) {
        id = Attribute(attributes, kRelStrict, "id");
      }
      sheetRelIds.emplace_back(id != nullptr ? id : "");
      const char* sheetName = Attribute(attributes, "", "name");
      sheetNames.emplace_back(sheetName != nullptr ? sheetName : "");
    } else if (name.local == "calcPr" && depth_ == 2 && !sawCalcPr) {
      sawCalcPr = true;
      calcPrOffset = TagOffset();
      calcPrLength = TagLength();
      const char* full = Attribute(attributes, "", "fullCalcOnLoad");
      fullCalcOnLoad = full != nullptr ? full : "";
    } else if (name.local == "definedName" && depth_ == 3) {
      inName_ = true;
      name_ = DefinedName{TagOffset() + TagLength(), 0, {}};
    }
    if (depth_ == 2) {
      startEnd_ = TagOffset() + TagLength();
    }
  }
  void End(const XmlName& name) override {
    const int depth = depth_--;
    if (!IsMain(name.uri)) {
      return;
    }
    if (depth == 3 && name.local == "definedName" && inName_) {
      inName_ = false;
      if (TagLength() > 0) {  // <definedName .../> has no text to edit
        name_.length = TagOffset() - name_.offset;
        definedNames.push_back(std::move(name_));
      }
    } else if (depth == 2 && (name.local == "sheets" || name.local == "functionGroups" ||
                              name.local == "externalReferences" || name.local == "definedNames")) {
      // calcPr follows these in the schema's order.
      calcPrAt = TagLength() > 0 ? TagOffset() + TagLength() : startEnd_;
    }
  }
  void Text(std::string_view text) override {
    if (inName_ && name_.text.size() < 65536) {
      name_.text += text;
    }
  }

 private:
  int depth_ = 0;
  bool seenView_ = false;
  bool inName_ = false;
  DefinedName name_;
  std::uint64_t startEnd_ = 0;
};

}  // namespace quorin::xlsx
