// BIFF8 workbook streams: the "Workbook" stream of an Excel 97-2003 file, a
// sequence of records (globals substream, then one substream per sheet).
//
// Appending edits the stream record by record instead of building a model of
// it: every record it does not need to change is copied as it is, records are
// only inserted (number formats, cell styles, the new row's ROW and cell
// records), patched in place (DIMENSIONS, the new row's ROW) or, in the
// active sheet, dropped (its INDEX and DBCELL lookup records, which readers
// rebuild), and every stream position stored in the file (BOUNDSHEET, INDEX,
// EXTSST) is moved along. Text cells are LABEL records, so the shared string
// table stays as it is. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorin/workbook_format.h"

namespace quorin {

// The rows of a BIFF8 sheet.
inline constexpr int kXlsMaxRows = 65536;

// The workbook stream of a new workbook: one sheet "vaga" with `header` in
// its first row (the header formatting, column widths) and nothing else.
std::string NewWorkbookStream(const HeaderRow& header);

// `stream` with `row` added below the last occupied row of the active sheet
// (the selected tab). Throws WorkbookReadError when `stream` is not a BIFF8
// workbook it can edit safely, WorkbookWriteError when the row cannot be
// added (the sheet is full, the active sheet is no worksheet).
std::string AppendRowToWorkbookStream(std::string_view stream,
                                      const std::vector<WorkbookCell>& row);

// `stream` with `rows` added, in order, one below the other from the row
// below the last occupied one, in one pass over the stream: as the same
// rows appended one at a time would leave it. Rows that would go past the
// sheet's last row are left out: `rows` tells how many of them, from the
// first, went in (a row without cells counts, taking no row). The errors
// of AppendRowToWorkbookStream; a sheet full before the first row throws.
struct StreamAppend {
  std::string stream;
  std::size_t rows = 0;
};
StreamAppend AppendRowsToWorkbookStream(std::string_view stream,
                                        const std::vector<std::vector<WorkbookCell>>& rows);

}  // namespace quorin
