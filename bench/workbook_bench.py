#!/usr/bin/python3
"""Workbook append benchmark: our store against the tools a user would script.

  /usr/bin/python3 bench/workbook_bench.py [--append build-bench/bench/workbook_append_bench]
                                           [--formats xlsx,ods,xls,csv] [--quick]

For every format and size it makes a workbook of that many rows, shaped as
the service writes them (our own first append, its data row repeated), then
times one append by `workbook_append_bench` and the same append by each rival on
a copy of the same file: openpyxl load/append/save (.xlsx), odfpy (.ods),
xlrd read plus xlwt rewrite (.xls), and Gnumeric's ssconvert load+save as a
native floor. It prints seconds per
append, peak memory (maximum resident set of the process) and the ratios,
then the goals.

To add a format, add one FORMATS entry: its extension, sizes, a function
that grows the one-row file to n rows, and its rivals (name, function,
largest size to run it at).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024 * 1024


def run_measured(command):
    """Runs a command; returns (wall seconds, peak MiB, stdout).

    The peak is the maximum resident set of the command itself, as
    /usr/bin/time reports it (a child forked from this Python process would
    count this process's own memory too)."""
    peak_file = command_output_file + ".peak"
    start = time.monotonic()
    process = subprocess.run(["/usr/bin/time", "-o", peak_file, "-f", "%M"] + command,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.monotonic() - start
    if process.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), process.stderr.decode(errors="replace")))
    with open(peak_file) as f:
        peak_kib = int(f.read().split()[-1])
    return took, peak_kib / 1024.0, process.stdout.decode()


command_output_file = None

# ---- growing a one-row workbook to n rows -------------------------------------


def rewrite_zip(path, part, edit):
    with zipfile.ZipFile(path) as z:
        items = [(info, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(path, "w") as z:
        for info, data in items:
            if info.filename == part:
                data = edit(data)
            z.writestr(info, data, compress_type=info.compress_type)


def vary(row, r):
    row = row.replace(">A0<", ">A%d<" % r)
    row = re.sub(r">12[.,]1<", ">12.%d<" % (r % 97), row)
    return re.sub(r"(\d{5})\.(\d+)<", lambda m: "%s.%06d<" % (m.group(1), (int(m.group(2)[:6]) + r * 7) % 1000000), row, count=1)


def grow_xlsx(path, rows):
    def edit(data):
        text = data.decode()
        match = re.search(r'<row r="2">.*?</row>', text)
        template = match.group(0)
        # Rows differ as weighings do: their code, weight and time.
        body = "".join(
            vary(re.sub(r'([A-Z])2"', r'\g<1>%d"' % r, template).replace('<row r="2">', '<row r="%d">' % r), r)
            for r in range(2, rows + 2))
        text = text[:match.start()] + body + text[match.end():]
        text = re.sub(r'<dimension ref="[^"]*"/>', '<dimension ref="A1:H%d"/>' % (rows + 1), text)
        return text.encode()
    rewrite_zip(path, "xl/worksheets/sheet1.xml", edit)


def grow_ods(path, rows):
    def edit(data):
        text = data.decode()
        starts = [m.start() for m in re.finditer("<table:table-row>", text)]
        start = starts[1]
        end = text.index("</table:table-row>", start) + len("</table:table-row>")
        row = text[start:end]
        return (text[:start] + "".join(vary(row, r) for r in range(rows)) + text[end:]).encode()
    rewrite_zip(path, "content.xml", edit)


def grow_csv(path, rows):
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    with open(path, "wb") as f:
        row = lines[1].decode()
        f.write(lines[0] + b"\r\n" + "".join(vary(row, r) + "\r\n" for r in range(rows)).encode())


GROW_XLS = r"""
# Writes the header and data row of the one-row .xls seed again with xlwt,
# the data row `rows` times, varied as weighings vary: code, weight, time.
import sys, xlrd, xlwt
path, rows = sys.argv[1], int(sys.argv[2])
book = xlrd.open_workbook(path, formatting_info=True)
sheet = book.sheet_by_index(0)
out = xlwt.Workbook()
target = out.add_sheet(sheet.name)
header = xlwt.easyxf("font: bold on; borders: top thin, bottom thin; pattern: pattern solid, fore_colour silver_ega")
styles = {}
def style(cell):
    fmt = book.format_map[book.xf_list[cell.xf_index].format_key].format_str
    return styles.get(fmt) or styles.setdefault(fmt, xlwt.easyxf(num_format_str=fmt))
for c, cell in enumerate(sheet.row(0)):
    if cell.ctype != xlrd.XL_CELL_EMPTY:
        target.write(0, c, cell.value, header)
template = sheet.row(1)
for r in range(1, rows + 1):
    for c, cell in enumerate(template):
        if cell.ctype == xlrd.XL_CELL_EMPTY:
            continue
        value = cell.value
        if cell.ctype == xlrd.XL_CELL_TEXT and value.startswith("A"):
            value = "A%d" % r
        elif cell.ctype == xlrd.XL_CELL_NUMBER:
            value = value + (r % 97) / 100.0
        elif cell.ctype == xlrd.XL_CELL_DATE:
            value = value + (r * 7 % 86400) / 86400.0 if value >= 1 else (r * 7 % 86400) / 86400.0
        target.write(r, c, value, style(cell))
out.save(path)
"""


def grow_xls(path, rows):
    subprocess.run(["/usr/bin/python3", "-c", GROW_XLS, path, str(rows)], check=True)


# ---- rivals -------------------------------------------------------------------

XLRD_XLWT = r"""
# What a user scripts for .xls: read everything with xlrd, write it again
# with xlwt (values and number formats), the new row below the last one.
import sys, time, datetime, xlrd, xlwt
start = time.monotonic()
book = xlrd.open_workbook(sys.argv[1], formatting_info=True)
out = xlwt.Workbook()
styles = {}
def style(fmt):
    return styles.get(fmt) or styles.setdefault(fmt, xlwt.easyxf(num_format_str=fmt))
for sheet in book.sheets():
    target = out.add_sheet(sheet.name)
    for r in range(sheet.nrows):
        for c, cell in enumerate(sheet.row(r)):
            if cell.ctype != xlrd.XL_CELL_EMPTY:
                fmt = book.format_map[book.xf_list[cell.xf_index].format_key].format_str
                target.write(r, c, cell.value, style(fmt))
sheet = book.sheet_by_index(0)
target = out.get_sheet(0)
row = sheet.nrows
now = datetime.datetime.now().replace(microsecond=0)
target.write(row, 0, now, style("dd.mm.yyyy hh:mm:ss"))
target.write(row, 1, 12.5)
target.write(row, 2, "A1")
target.write(row, 4, 0.5)
target.write(row, 5, now.date(), style("dd.mm.yyyy"))
target.write(row, 6, now.time(), style("hh:mm:ss"))
target.write(row, 7, "tehtanje")
out.save(sys.argv[1])
print(time.monotonic() - start)
"""

OPENPYXL = r"""
import sys, time, datetime, openpyxl
start = time.monotonic()
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
now = datetime.datetime.now().replace(microsecond=0)
ws.append([now, 12.5, "A1", None, 0.5, now.date(), now.time(), "tehtanje"])
wb.save(sys.argv[1])
print(time.monotonic() - start)
"""

ODFPY = r"""
import sys, time, datetime
from odf.opendocument import load
from odf.table import Table, TableRow, TableCell
from odf.text import P
start = time.monotonic()
doc = load(sys.argv[1])
table = doc.spreadsheet.getElementsByType(Table)[0]
row = TableRow()
now = datetime.datetime.now().replace(microsecond=0)
def cell(**kw):
    shown = kw.pop("shown")
    c = TableCell(**kw)
    c.addElement(P(text=shown))
    row.addElement(c)
cell(valuetype="date", datevalue=now.isoformat(), shown=now.strftime("%d.%m.%Y %H:%M:%S"))
cell(valuetype="float", value="12.5", shown="12.5")
cell(valuetype="string", shown="A1")
row.addElement(TableCell())
cell(valuetype="float", value="0.5", shown="0.5")
cell(valuetype="date", datevalue=now.date().isoformat(), shown=now.strftime("%d.%m.%Y"))
cell(valuetype="time", timevalue=now.strftime("PT%HH%MM%SS"), shown=now.strftime("%H:%M:%S"))
cell(valuetype="string", shown="tehtanje")
table.addElement(row)
doc.save(sys.argv[1])
print(time.monotonic() - start)
"""


def python_rival(script):
    def rival(path, work):
        script_file = os.path.join(work, "rival.py")
        with open(script_file, "w") as f:
            f.write(script)
        _, peak, out = run_measured(["/usr/bin/python3", script_file, path])
        return float(out.strip().splitlines()[-1]), peak
    return rival


def ssconvert_rival(path, work):
    out = os.path.join(work, "ssconvert-out" + os.path.splitext(path)[1])
    took, peak, _ = run_measured(["ssconvert", path, out])
    return took, peak


FORMATS = [
    {"name": "xlsx", "ext": ".xlsx", "sizes": [1000, 10000, 100000], "grow": grow_xlsx,
     "rivals": [("openpyxl", python_rival(OPENPYXL), 100000), ("ssconvert", ssconvert_rival, 100000)]},
    {"name": "ods", "ext": ".ods", "sizes": [1000, 10000, 100000], "grow": grow_ods,
     "rivals": [("odfpy", python_rival(ODFPY), 10000), ("ssconvert", ssconvert_rival, 100000)]},
    {"name": "xls", "ext": ".xls", "sizes": [1000, 10000, 60000], "grow": grow_xls,
     "rivals": [("xlrd+xlwt", python_rival(XLRD_XLWT), 60000), ("ssconvert", ssconvert_rival, 60000)]},
    {"name": "csv", "ext": ".csv", "sizes": [1000, 10000, 100000], "grow": grow_csv, "rivals": []},
]

# Goals: (format, rows, rival, at least this many times faster)
GOALS = [("xlsx", 100000, "openpyxl", 30), ("xlsx", 100000, "ssconvert", 10),
         ("ods", 10000, "odfpy", 30), ("xls", 60000, "xlrd+xlwt", 10)]
PEAK_GOAL_MIB = 64


def main():
    global command_output_file
    parser = argparse.ArgumentParser()
    parser.add_argument("--append", default=os.path.join(HERE, "..", "build-bench", "bench",
                                                         "workbook_append_bench"))
    parser.add_argument("--formats", default=",".join(f["name"] for f in FORMATS))
    parser.add_argument("--repeat", type=int, default=5, help="our appends per size (median)")
    args = parser.parse_args()
    append = os.path.abspath(args.append)
    wanted = args.formats.split(",")
    results = {}
    failures = []
    with tempfile.TemporaryDirectory(prefix="quorin-bench-") as work:
        command_output_file = os.path.join(work, "stdout.txt")
        print("%-5s %7s  %-10s %10s %9s %9s" % ("fmt", "rows", "who", "s/append", "peak MiB", "ratio"))
        for fmt in FORMATS:
            if fmt["name"] not in wanted:
                continue
            seed = os.path.join(work, "seed" + fmt["ext"])
            if os.path.exists(seed):
                os.remove(seed)
            run_measured([append, seed, "1"])
            for rows in fmt["sizes"]:
                base = os.path.join(work, "base-%d%s" % (rows, fmt["ext"]))
                shutil.copy(seed, base)
                fmt["grow"](base, rows)
                mine = os.path.join(work, "ours" + fmt["ext"])
                shutil.copy(base, mine)
                _, peak, out = run_measured([append, mine, str(args.repeat)])
                ours = statistics.median(float(x) for x in out.split())
                results[(fmt["name"], rows, "ours")] = (ours, peak)
                print("%-5s %7d  %-10s %10.4f %9.1f %9s" % (fmt["name"], rows, "ours", ours, peak, ""))
                if peak >= PEAK_GOAL_MIB:
                    failures.append("%s %d rows: peak %.1f MiB" % (fmt["name"], rows, peak))
                for name, rival, largest in fmt["rivals"]:
                    if rows > largest:
                        continue
                    theirs_file = os.path.join(work, "theirs" + fmt["ext"])
                    shutil.copy(base, theirs_file)
                    theirs, theirs_peak = rival(theirs_file, work)
                    results[(fmt["name"], rows, name)] = (theirs, theirs_peak)
                    print("%-5s %7d  %-10s %10.4f %9.1f %8.1fx" %
                          (fmt["name"], rows, name, theirs, theirs_peak, theirs / ours))
                sys.stdout.flush()
    print()
    for fmt_name, rows, rival, factor in GOALS:
        if (fmt_name, rows, "ours") not in results or (fmt_name, rows, rival) not in results:
            continue
        ratio = results[(fmt_name, rows, rival)][0] / results[(fmt_name, rows, "ours")][0]
        verdict = "met" if ratio >= factor else "MISSED"
        print("goal %s %d rows vs %s: >= %dx, measured %.1fx: %s" % (fmt_name, rows, rival, factor, ratio, verdict))
        if ratio < factor:
            failures.append("%s %d vs %s: %.1fx" % (fmt_name, rows, rival, ratio))
    print("goal peak memory < %d MiB per append: %s" % (PEAK_GOAL_MIB, "MISSED" if any("peak" in f for f in failures) else "met"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
