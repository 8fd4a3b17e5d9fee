// The .ods workbook the in-place tests start from, made by odfpy: a sheet
// with a run of empty rows, a fill down to the last row, a later table and
// a database range. Header-only; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace quorin::test {

// The active table "meritve" first (odfpy's reader and LibreOffice's CSV
// export read the first one): header, rows x1..x3, a run of two empty rows,
// then a run with a fill down to the last row of the sheet (formatting of
// whole columns as spreadsheet programs store it: not rows anybody wrote);
// a later table "prvi"; a database range over the data, which grows with it.
inline const char* const kOdfpy = R"PY(
import sys
from odf.opendocument import OpenDocumentSpreadsheet
from odf.style import Style, TableCellProperties
from odf.table import Table, TableRow, TableCell, TableColumn, DatabaseRanges, DatabaseRange
from odf.text import P
doc = OpenDocumentSpreadsheet()
fill = Style(name="rumena", family="table-cell")
fill.addElement(TableCellProperties(backgroundcolor="#ffff00"))
doc.automaticstyles.addElement(fill)
def row(values):
    r = TableRow()
    for v in values:
        if isinstance(v, str):
            c = TableCell(valuetype="string")
            c.addElement(P(text=v))
        else:
            c = TableCell(valuetype="float", value=v)
            c.addElement(P(text=str(v)))
        r.addElement(c)
    return r
data = Table(name="meritve")
data.addElement(TableColumn(numbercolumnsrepeated=3))
data.addElement(row(["n", "oznaka", "cas"]))
for n in range(1, 4):
    data.addElement(row([n, "x%d" % n]))
empty = TableRow(numberrowsrepeated=2)
empty.addElement(TableCell())
data.addElement(empty)
formatted = TableRow(numberrowsrepeated=1048576 - 6)
formatted.addElement(TableCell(stylename="rumena"))
data.addElement(formatted)
doc.spreadsheet.addElement(data)
other = Table(name="prvi")
other.addElement(row(["ostalo"]))
doc.spreadsheet.addElement(other)
ranges = DatabaseRanges()
ranges.addElement(DatabaseRange(name="podatki", targetrangeaddress="meritve.A1:meritve.C4"))
doc.spreadsheet.addElement(ranges)
)PY";

inline void MakeWithOdfpy(const TestFolder& folder, const std::filesystem::path& file) {
  Python(folder, std::string(kOdfpy) + "doc.save(sys.argv[1])\n", file);
}

}  // namespace quorin::test
