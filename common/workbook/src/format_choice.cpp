/*
 * Picks a workbook format from a file's extension and builds the object that handles it, with
 * delimited text as the fallback in both steps.
 */
#include "quorin/format_choice.h"

#include "quorin/delimited_text_format.h"
#include "quorin/ods_format.h"
#include "quorin/xls_format.h"
#include "quorin/xlsx_format.h"

namespace quorin {

WorkbookFileFormat FormatFromExtension(const std::filesystem::path& file) {
  const std::string name = file.string();
  const auto separator = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  // A dot before the last separator belongs to a folder: in "data.d/report" the file itself has no
  // extension.
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
    return WorkbookFileFormat::DelimitedText;
  }
  // The view keeps the dot and points into name, so name must outlive it.
  const std::string_view extension = std::string_view(name).substr(dot);
  if (extension == ".xlsx") {
    return WorkbookFileFormat::Xlsx;
  }
  if (extension == ".xls") {
    return WorkbookFileFormat::Xls;
  }
  if (extension == ".ods") {
    return WorkbookFileFormat::Ods;
  }
  return WorkbookFileFormat::DelimitedText;
}

std::unique_ptr<WorkbookFormat> MakeWorkbookFormat(WorkbookFileFormat format) {
  switch (format) {
    case WorkbookFileFormat::Xlsx:
      return MakeXlsxFormat();
    case WorkbookFileFormat::Xls:
      return MakeXlsFormat();
    case WorkbookFileFormat::Ods:
      return MakeOdsFormat();
    case WorkbookFileFormat::DelimitedText:
      // Leaves the switch for the shared return below, which also serves a value outside the
      // enumeration.
      break;
  }
  return MakeDelimitedTextFormat();
}

}  // namespace quorin
