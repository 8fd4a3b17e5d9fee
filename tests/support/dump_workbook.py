#!/usr/bin/python3
"""Prints a workbook as plain lines through an independent reader, for tests.
Run with Debian's /usr/bin/python3 (python3-openpyxl, python3-odf, python3-xlrd).

  dump_workbook.py xlsx FILE   (openpyxl)
  dump_workbook.py ods FILE    (odfpy)
  dump_workbook.py xls FILE    (xlrd)
  dump_workbook.py csv FILE    (csv module, ";" and '"')

Lines:
  sheets: NAME,NAME        active: NAME (xlsx, xls)        width SHEET!COL=CHARS
  SHEET!A1 TYPE VALUE [fmt=PATTERN] [bold] [fill=RRGGBB] [top] [bottom] [right]
TYPE is n (number), s (text), d (date/time) or - (formatting only).

  dump_workbook.py xls-facts FILE [styles]

What xlrd reads from an .xls file, one line per fact (rows and columns
1-based), the last line "active NAME" (or "active -"):
  sheet <index> <name>
  cell <sheet>!<row>,<col> <type> <value> [fmt=<number format>]
  style <sheet>!<row>,<col> weight=<w> fill=<pattern>,<r>,<g>,<b> top=<t> bottom=<b> align=<h>
  width <sheet>!<col> <characters>
(style and width lines only with "styles").

  dump_workbook.py cells READER FILE    READER: openpyxl, odfpy, xlrd, csv (";"), csv-comma

The cells of the active sheet, one line a cell: REF <TAB> the value as JSON
(text as a string, a number as a number, a date or time as its ISO text).
Texts keep every character, so that tests can compare blanks, tabs and line
breaks.
"""
import datetime
import json
import sys


def dump_xlsx(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    print("sheets: " + ",".join(ws.title for ws in wb.worksheets))
    print("active: " + wb.active.title)
    for ws in wb.worksheets:
        for letter, dim in sorted(ws.column_dimensions.items()):
            if dim.customWidth:
                print("width %s!%s=%g" % (ws.title, letter, dim.width))
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is None and not cell.has_style:
                    continue
                if cell.value is None:
                    kind, value = "-", ""
                elif cell.is_date:
                    kind, value = "d", cell.value.isoformat()
                elif isinstance(cell.value, (int, float)):
                    kind, value = "n", repr(float(cell.value))
                else:
                    kind, value = "s", str(cell.value)
                parts = ["%s!%s" % (ws.title, cell.coordinate), kind, value]
                if cell.number_format != "General":
                    parts.append("fmt=" + cell.number_format)
                if cell.font is not None and cell.font.b:
                    parts.append("bold")
                fill = cell.fill
                if fill is not None and fill.fill_type == "solid":
                    parts.append("fill=" + str(fill.fgColor.rgb)[-6:])
                if cell.border.top is not None and cell.border.top.style:
                    parts.append("top=" + cell.border.top.style)
                if cell.border.bottom is not None and cell.border.bottom.style:
                    parts.append("bottom=" + cell.border.bottom.style)
                if cell.alignment is not None and cell.alignment.horizontal == "right":
                    parts.append("right")
                print(" ".join(parts))


def dump_ods(path):
    from odf.opendocument import load
    from odf import table, text, style, number
    from odf.namespaces import TABLENS, OFFICENS, STYLENS, FONS, NUMBERNS

    doc = load(path)
    styles = {}
    for s in doc.automaticstyles.childNodes:
        name = s.getAttrNS(STYLENS, "name")
        if name:
            styles[name] = s
    data_styles = dict(styles)
    for s in doc.styles.childNodes:
        name = s.getAttrNS(STYLENS, "name")
        if name:
            data_styles.setdefault(name, s)

    def pattern(data_style):
        out = ""
        for part in data_style.childNodes:
            tag = part.qname[1]
            out += {"day": "dd", "month": "mm", "year": "yyyy", "hours": "hh",
                    "minutes": "nn", "seconds": "ss"}.get(tag, "")
            if tag == "text":
                out += str(part)
        return out

    def properties(name):
        s = styles.get(name)
        flags = []
        if s is None:
            return flags
        ds = s.getAttrNS(STYLENS, "data-style-name")
        if ds and ds in data_styles:
            flags.append("fmt=" + pattern(data_styles[ds]))
        for p in s.childNodes:
            if p.getAttrNS(FONS, "font-weight") == "bold":
                flags.append("bold")
            bg = p.getAttrNS(FONS, "background-color")
            if bg and bg != "transparent":
                flags.append("fill=" + bg.lstrip("#").upper())
            for side in ("top", "bottom"):
                b = p.getAttrNS(FONS, "border-" + side)
                if b and b != "none":
                    flags.append(side + "=" + b)
            if p.getAttrNS(FONS, "text-align") in ("end", "right"):
                flags.append("right")
        return flags

    tables = doc.spreadsheet.getElementsByType(table.Table)
    print("sheets: " + ",".join(t.getAttrNS(TABLENS, "name") for t in tables))
    for t in tables:
        tname = t.getAttrNS(TABLENS, "name")

        def visit(col, row, cell, vtype, sname):
            ref = "%s!%s%d" % (tname, column_name(col), row)
            if vtype == "float":
                kind, value = "n", repr(float(cell.getAttrNS(OFFICENS, "value")))
            elif vtype == "date":
                kind, value = "d", cell.getAttrNS(OFFICENS, "date-value")
            elif vtype == "time":
                kind, value = "d", cell.getAttrNS(OFFICENS, "time-value")
            elif vtype:
                kind = "s"
                value = "".join(str(p) for p in cell.getElementsByType(text.P))
            else:
                kind, value = "-", ""
            print(" ".join([ref, kind, value] + ordered(properties(sname))))

        print("rows %s=%d" % (tname, walk_ods_table(t, visit)))


def walk_ods_table(t, visit):
    """Calls visit(column, row, cell, value type, style name), both 1-based,
    for every cell of table t with a value type or a style; a repeated cell
    is visited once per place when it stands for at most 16 places. Returns
    the number of rows the table spans."""
    from odf.namespaces import TABLENS, OFFICENS
    from odf import table
    row_index = 0
    for row in t.getElementsByType(table.TableRow):
        repeat = int(row.getAttrNS(TABLENS, "number-rows-repeated") or 1)
        col = 0
        for cell in row.childNodes:
            if cell.qname[1] not in ("table-cell", "covered-table-cell"):
                continue
            crepeat = int(cell.getAttrNS(TABLENS, "number-columns-repeated") or 1)
            vtype = cell.getAttrNS(OFFICENS, "value-type")
            sname = cell.getAttrNS(TABLENS, "style-name")
            if (vtype or sname) and repeat * crepeat <= 16:
                for r in range(repeat):
                    for c in range(crepeat):
                        visit(col + c + 1, row_index + r + 1, cell, vtype, sname)
            col += crepeat
        row_index += repeat
    return row_index


ORDER = ("fmt", "bold", "fill", "top", "bottom", "right")


def ordered(flags):
    return sorted(flags, key=lambda f: ORDER.index(f.split("=")[0]))


def column_name(n):
    out = ""
    while n > 0:
        n, d = divmod(n - 1, 26)
        out = chr(65 + d) + out
    return out


def dump_xls(path):
    import xlrd
    book = xlrd.open_workbook(path, formatting_info=True)
    print("sheets: " + ",".join(book.sheet_names()))
    selected = [sheet.name for sheet in book.sheets() if sheet.sheet_selected]
    if selected:
        print("active: " + selected[0])
    for ws in book.sheets():
        for col, info in sorted(ws.colinfo_map.items()):
            if info.width != 256 * 8:
                print("width %s!%s=%g" % (ws.name, column_name(col + 1), info.width / 256))
        for r in range(ws.nrows):
            for c, cell in enumerate(ws.row(r)):
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                xf = book.xf_list[cell.xf_index]
                if cell.ctype == xlrd.XL_CELL_BLANK:
                    kind, value = "-", ""
                elif cell.ctype == xlrd.XL_CELL_DATE:
                    moment = xlrd.xldate.xldate_as_datetime(cell.value, book.datemode)
                    kind, value = "d", (moment.time() if cell.value < 1 else moment).isoformat()
                elif cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_BOOLEAN):
                    kind, value = "n", repr(float(cell.value))
                else:
                    kind, value = "s", str(cell.value)
                parts = ["%s!%s%d" % (ws.name, column_name(c + 1), r + 1), kind, value]
                fmt = book.format_map[xf.format_key].format_str
                if fmt != "General":
                    parts.append("fmt=" + fmt)
                font = book.font_list[xf.font_index]
                if font.bold or font.weight >= 700:
                    parts.append("bold")
                if xf.background.fill_pattern == 1:
                    rgb = book.colour_map.get(xf.background.pattern_colour_index) or (0, 0, 0)
                    parts.append("fill=%02X%02X%02X" % rgb)
                for side, style in (("top", xf.border.top_line_style), ("bottom", xf.border.bottom_line_style)):
                    if style:
                        parts.append("%s=%s" % (side, {1: "thin", 2: "medium", 5: "thick"}.get(style, str(style))))
                if xf.alignment.hor_align == 3:
                    parts.append("right")
                print(" ".join(parts))


def dump_csv(path):
    import csv
    with open(path, newline="", encoding="utf-8-sig") as f:
        for number, row in enumerate(csv.reader(f, delimiter=";", quotechar='"'), 1):
            print("%d: %s" % (number, "|".join(row)))
    with open(path, "rb") as f:
        data = f.read()
    print("crlf-only: %s" % (data.count(b"\n") == data.count(b"\r\n")))


def xls_facts(path, styles=False):
    import xlrd
    types = {xlrd.XL_CELL_EMPTY: "empty", xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number",
             xlrd.XL_CELL_DATE: "date", xlrd.XL_CELL_BOOLEAN: "bool", xlrd.XL_CELL_ERROR: "error",
             xlrd.XL_CELL_BLANK: "blank"}
    book = xlrd.open_workbook(path, formatting_info=True)
    for index, sheet in enumerate(book.sheets()):
        print("sheet", index + 1, sheet.name)
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                cell = sheet.cell(r, c)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                value = cell.value
                if cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                    value = repr(float(value))
                line = "cell %d!%d,%d %s %s" % (index + 1, r + 1, c + 1, types[cell.ctype], value)
                xf = book.xf_list[cell.xf_index]
                if cell.ctype == xlrd.XL_CELL_DATE:
                    line += " fmt=" + book.format_map[xf.format_key].format_str
                print(line)
                if styles:
                    font = book.font_list[xf.font_index]
                    rgb = book.colour_map.get(xf.background.pattern_colour_index) or (0, 0, 0)
                    print("style %d!%d,%d weight=%d fill=%d,%d,%d,%d top=%d bottom=%d align=%d" % (
                        index + 1, r + 1, c + 1, font.weight, xf.background.fill_pattern,
                        rgb[0], rgb[1], rgb[2], xf.border.top_line_style, xf.border.bottom_line_style,
                        xf.alignment.hor_align))
        if styles:
            for c, info in sorted(sheet.colinfo_map.items()):
                print("width %d!%d %g" % (index + 1, c + 1, info.width / 256))
    selected = [s.name for s in book.sheets() if s.sheet_selected]
    print("active", selected[0] if selected else "-")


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
    from odf.namespaces import OFFICENS
    doc = load(path)

    def visit(col, row, cell, vtype, sname):
        if not vtype:
            return
        if vtype == "float":
            value = float(cell.getAttrNS(OFFICENS, "value"))
        elif vtype == "date":
            value = cell.getAttrNS(OFFICENS, "date-value")
        elif vtype == "time":
            value = cell.getAttrNS(OFFICENS, "time-value")
        else:
            value = "\n".join(teletype.extractText(p) for p in cell.getElementsByType(text.P))
        emit("%s%d" % (column_name(col), row), value)

    walk_ods_table(doc.spreadsheet.getElementsByType(table.Table)[0], visit)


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


CELL_READERS = {"openpyxl": openpyxl_cells, "odfpy": odfpy_cells, "xlrd": xlrd_cells,
                "csv": csv_cells, "csv-comma": lambda path: csv_cells(path, ",")}

if sys.argv[1] == "xls-facts":
    xls_facts(sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == "styles")
elif sys.argv[1] == "cells":
    CELL_READERS[sys.argv[2]](sys.argv[3])
else:
    {"xlsx": dump_xlsx, "ods": dump_ods, "xls": dump_xls, "csv": dump_csv}[sys.argv[1]](sys.argv[2])
