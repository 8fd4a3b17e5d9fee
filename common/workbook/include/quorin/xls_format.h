// The Excel 97-2003 (.xls) workbook format: BIFF8 records in an OLE2
// compound file. See workbook_format.h for the contract.
#pragma once

#include <memory>

#include "quorin/workbook_format.h"

namespace quorin {

std::unique_ptr<WorkbookFormat> MakeXlsFormat();

}  // namespace quorin
