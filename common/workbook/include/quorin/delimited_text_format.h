// Delimited text: one line per row, ";" between fields, text in double
// quotes (a quote inside doubled), CR LF line ends, numbers with a decimal
// comma, dates as dd.mm.yyyy and times as hh:nn:ss. See workbook_format.h for the contract.
#pragma once

#include <memory>

#include "quorin/workbook_format.h"

namespace quorin {

std::unique_ptr<WorkbookFormat> MakeDelimitedTextFormat();

}  // namespace quorin
