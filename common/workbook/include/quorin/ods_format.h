// The OpenDocument spreadsheet (.ods) format: content.xml and its fellows in
// a zip container. See workbook_format.h for the contract.
#pragma once

#include <memory>

#include "quorin/workbook_format.h"

namespace quorin {

std::unique_ptr<WorkbookFormat> MakeOdsFormat();

}  // namespace quorin
