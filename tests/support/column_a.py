#!/usr/bin/python3
"""Prints column A below the header row of the active sheet of many
workbooks, one line a file, through an independent reader, for tests that
check many files at once. Run with Debian's /usr/bin/python3.

  column_a.py KIND FILE...     KIND: xlsx (openpyxl), ods (odfpy), xls (xlrd),
                               csv (csv module, ";"), xlsx-ranges (openpyxl,
                               and every table and defined name over the
                               sheet must end at its last row)

Lines: FILE <TAB> ok <TAB> VALUE,VALUE,...   (numbers as integers)
       FILE <TAB> error <TAB> MESSAGE        (the reader refused the file)
"""
import csv
import re
import sys


def column_xlsx(path):
    import openpyxl
    ws = openpyxl.load_workbook(path).active
    return [row[0] for row in ws.iter_rows(min_row=2, max_col=1, values_only=True)]


def column_xlsx_ranges(path):
    import openpyxl
    book = openpyxl.load_workbook(path)
    ws = book.active
    last = ws.max_row
    def last_row(ref):
        return int(re.sub(r"[^0-9]", "", ref.split(":")[-1]))

    for table in ws.tables.values():
        if last_row(table.ref) != last:
            raise ValueError("table %s is %s, the sheet ends at row %d" % (table.name, table.ref, last))
    for name in book.defined_names.definedName:
        if last_row(name.attr_text) != last:
            raise ValueError("name %s is %s, the sheet ends at row %d" % (name.name, name.attr_text, last))
    return column_xlsx(path)


def column_ods(path):
    from odf.opendocument import load
    from odf.table import Table, TableRow, TableCell
    doc = load(path)
    table = doc.spreadsheet.getElementsByType(Table)[0]
    values = []
    for row in table.getElementsByType(TableRow)[1:]:
        cells = row.getElementsByType(TableCell)
        value = cells[0].getAttribute("value") if cells else None
        if value is not None:
            repeat = int(row.getAttribute("numberrowsrepeated") or 1)
            values.extend([value] * repeat)
    return values


def column_xls(path):
    import xlrd
    sheet = xlrd.open_workbook(path).sheet_by_index(0)
    return [sheet.cell_value(r, 0) for r in range(1, sheet.nrows)]


def column_csv(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f, delimiter=";"))
    return [row[0] for row in rows[1:] if row]


def main():
    kind = sys.argv[1]
    read = {"xlsx": column_xlsx, "xlsx-ranges": column_xlsx_ranges, "ods": column_ods,
            "xls": column_xls, "csv": column_csv}[kind]
    for path in sys.argv[2:]:
        try:
            values = [str(int(float(str(v).replace(",", ".")))) for v in read(path) if v not in (None, "")]
            print("%s\tok\t%s" % (path, ",".join(values)))
        except Exception as e:  # noqa: BLE001 - any refusal is the answer
            print("%s\terror\t%s" % (path, str(e).replace("\n", " ")))


main()
