"""Prints what python3-xlrd reads from an .xls workbook, one line per fact,
so that tests can compare it with what they expect.

  sheet <index> <name>
  cell <sheet>!<row>,<col> <type> <value> [fmt=<number format>]
  style <sheet>!<row>,<col> weight=<w> fill=<pattern>,<r>,<g>,<b> top=<t> bottom=<b> align=<h>
  width <sheet>!<col> <characters>

Rows and columns are 1-based. Run with Debian's /usr/bin/python3.
"""
import sys
import xlrd

TYPES = {xlrd.XL_CELL_EMPTY: "empty", xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number",
         xlrd.XL_CELL_DATE: "date", xlrd.XL_CELL_BOOLEAN: "bool", xlrd.XL_CELL_ERROR: "error",
         xlrd.XL_CELL_BLANK: "blank"}

book = xlrd.open_workbook(sys.argv[1], formatting_info=True)
styles = len(sys.argv) > 2 and sys.argv[2] == "styles"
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
            line = "cell %d!%d,%d %s %s" % (index + 1, r + 1, c + 1, TYPES[cell.ctype], value)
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
