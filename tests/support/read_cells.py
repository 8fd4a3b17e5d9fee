#!/usr/bin/python3
"""Prints the cells of a workbook's active sheet through an independent reader.

  read_cells.py READER FILE      READER: openpyxl, odfpy, xlrd, csv (";"), csv-comma

One line a cell: REF <TAB> the value as JSON (text as a string, a number as
a number, a date or time as its ISO text). Texts keep every character, so
that tests can compare blanks, tabs and line breaks.
"""
import datetime
import json
import sys


def column_name(n):
    out = ""
    while n > 0:
        n, d = divmod(n - 1, 26)
        out = chr(65 + d) + out
    return out


def emit(ref, value):
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        value = value.isoformat()
    print("%s\t%s" % (ref, json.dumps(value, ensure_ascii=False)))


def openpyxl_cells(path):
    import openpyxl
    ws = openpyxl.load_workbook(path).active
    for row in ws.iter_rows():
        for cell in row:
            if cell.value is not None:
                emit(cell.coordinate, cell.value)


def odfpy_cells(path):
    from odf.opendocument import load
    from odf import table, teletype, text
    from odf.namespaces import TABLENS, OFFICENS
    doc = load(path)
    tables = doc.spreadsheet.getElementsByType(table.Table)
    t = tables[0]
    row_index = 0
    for row in t.getElementsByType(table.TableRow):
        repeat = int(row.getAttrNS(TABLENS, "number-rows-repeated") or 1)
        col = 0
        for cell in row.childNodes:
            if cell.qname[1] not in ("table-cell", "covered-table-cell"):
                continue
            crepeat = int(cell.getAttrNS(TABLENS, "number-columns-repeated") or 1)
            vtype = cell.getAttrNS(OFFICENS, "value-type")
            if vtype and repeat * crepeat <= 16:
                if vtype == "float":
                    value = float(cell.getAttrNS(OFFICENS, "value"))
                elif vtype == "date":
                    value = cell.getAttrNS(OFFICENS, "date-value")
                elif vtype == "time":
                    value = cell.getAttrNS(OFFICENS, "time-value")
                else:
                    value = "\n".join(teletype.extractText(p)
                                      for p in cell.getElementsByType(text.P))
                for r in range(repeat):
                    for c in range(crepeat):
                        emit("%s%d" % (column_name(col + c + 1), row_index + r + 1), value)
            col += crepeat
        row_index += repeat


def xlrd_cells(path):
    import xlrd
    book = xlrd.open_workbook(path)
    ws = book.sheet_by_index(0)
    for sheet in book.sheets():
        if sheet.sheet_selected:
            ws = sheet
            break
    for r in range(ws.nrows):
        for c, cell in enumerate(ws.row(r)):
            if cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                continue
            value = cell.value
            if cell.ctype == xlrd.XL_CELL_DATE:
                value = xlrd.xldate.xldate_as_datetime(value, book.datemode)
            emit("%s%d" % (column_name(c + 1), r + 1), value)


def csv_cells(path, delimiter=";"):
    import csv
    with open(path, newline="", encoding="utf-8-sig") as f:
        for r, row in enumerate(csv.reader(f, delimiter=delimiter, quotechar='"'), 1):
            for c, value in enumerate(row, 1):
                if value != "":
                    emit("%s%d" % (column_name(c), r), value)


{"openpyxl": openpyxl_cells, "odfpy": odfpy_cells, "xlrd": xlrd_cells,
 "csv": csv_cells, "csv-comma": lambda path: csv_cells(path, ",")}[sys.argv[1]](sys.argv[2])
