// The choice of a workbook format by the file's name, and the format itself:
// the top of the workbook layer, over every format. Plain functions, no state.
#pragma once

#include <filesystem>
#include <memory>

#include "quorin/workbook_format.h"

namespace quorin {

enum class WorkbookFileFormat { Xlsx, Xls, Ods, DelimitedText };

// Chosen by the extension after the last "." of the file name (not of the
// folder), compared exactly: ".xlsx", ".xls", ".ods"; anything else is text.
WorkbookFileFormat FormatFromExtension(const std::filesystem::path& file);

std::unique_ptr<WorkbookFormat> MakeWorkbookFormat(WorkbookFileFormat format);

}  // namespace quorin
