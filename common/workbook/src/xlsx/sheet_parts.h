// Where an .xlsx append works: the parts read from an archive or from the
// zip directory of the file itself, the workbook, active sheet, styles and
// shared strings parts they name, and the parts an append adds beside them.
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
#include "xlsx/sheet_scan.h"
#include "xlsx/xlsx_styles.h"
#include "xml/splice.h"
#include "xml/xml_stream.h"
#include "xml/xml_text.h"
#include "zip/deflated_part.h"
#include "zip/zip_archive.h"
#include "zip/zip_tail.h"

namespace quorin::xlsx {

// The parts of a package as an append reads them: through libzip (the full
// rewrite), or straight from the file's zip directory (an in-place append,
// which reads only a few small parts and starts no thread).
class PartSource {
 public:
  virtual ~PartSource() = default;
  // The entry's name for part `name` (exact, then without regard to case).
  virtual std::optional<std::string> Resolve(const std::string& name) const = 0;
  // Parses the part; WorkbookReadError when it is missing or unreadable.
  virtual void Parse(const std::string& name, workbook::XmlStream& stream) const = 0;
};

class ArchiveParts final : public PartSource {
 public:
  explicit ArchiveParts(const workbook::ZipArchive& zip) : zip_(zip) {}
  std::optional<std::string> Resolve(const std::string& name) const override {
    const auto index = zip_.Find(name);
    if (!index) {
      return std::nullopt;
    }
    const char* entry = zip_get_name(zip_.Get(), *index, 0);
    return entry != nullptr ? std::string(entry) : name;
  }
  void Parse(const std::string& name, workbook::XmlStream& stream) const override {
    const auto index = zip_.Find(name);
    if (!index) {
      throw WorkbookReadError("manjka del " + name);
    }
    stream.ParseEntry(zip_, *index, kSmallPart, name);
  }

 private:
  const workbook::ZipArchive& zip_;
};

class DirectoryParts final : public PartSource {
 public:
  // Parts are read whole here; a larger one is left to the streaming
  // full rewrite, so that memory stays bounded.
  static constexpr std::uint64_t kMaxPart = std::uint64_t{4} << 20;

  DirectoryParts(PatchFile& file, const workbook::ZipDirectory& directory)
      : file_(file), directory_(directory) {}
  std::optional<std::string> Resolve(const std::string& name) const override {
    const auto* entry = directory_.Find(name);
    if (entry == nullptr) {
      return std::nullopt;
    }
    return entry->name;
  }
  void Parse(const std::string& name, workbook::XmlStream& stream) const override {
    const auto entry = Resolve(name);
    const auto text =
        entry ? workbook::ReadZipEntry(file_, directory_, *entry, kMaxPart) : std::nullopt;
    if (!text) {
      throw WorkbookReadError("del " + name + " manjka ali ni berljiv");
    }
    stream.ParseText(*text, name);
  }

 private:
  PatchFile& file_;
  const workbook::ZipDirectory& directory_;
};

// Where an append works: the workbook part, the active sheet's part and
// the styles part. Throws WorkbookReadError when one is missing.
struct SheetParts {
  std::string workbookPart;
  std::unique_ptr<WorkbookReader> book;
  std::size_t active = 0;
  std::string sheetPart;          // the entry's name
  std::string stylesPart;         // empty when the workbook has none
  std::string sharedStringsPart;  // likewise
  std::string relsPart;           // the workbook's relationships
  std::vector<std::string> relIds;
  bool strict = false;  // relationship types of the strict namespace
};

SheetParts FindSheetParts(const PartSource& zip);

inline constexpr std::string_view kSharedStringsType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// Puts the row's texts that need it (HoldsEscape) into the shared string
// table, made when the workbook has none (the part, its relationship, its
// content type), and tells RowXml their indexes through `styles`.
void AddSharedStrings(workbook::ZipArchive& zip, const std::filesystem::path& target,
                      const SheetParts& parts, const std::vector<WorkbookCell>& row,
                      StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep);

}  // namespace quorin::xlsx
