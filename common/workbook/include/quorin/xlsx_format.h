// The Office Open XML (.xlsx) workbook format: SpreadsheetML parts in a zip
// container. See workbook_format.h for the contract.
#pragma once

#include <memory>

#include "quorin/workbook_format.h"

namespace quorin {

std::unique_ptr<WorkbookFormat> MakeXlsxFormat();

}  // namespace quorin
