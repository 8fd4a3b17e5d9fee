#!/usr/bin/env bash
# Appends one record to .xls workbooks of 1,000, 10,000 and 60,000 rows
# (made by xlwt: a number, two texts, a date-time, a date and a time per
# row) with our store's format, and in the same run does the same append the
# way a user would script it: python3-xlrd reads the file, python3-xlwt
# writes it again with the new row. Prints seconds per append, peak memory
# (MiB) and the ratio.
#
#   bench/xls_bench.sh [build folder with -DQUORIN_BUILD_BENCH=ON]   (default: build-bench)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build-bench}"
if [ ! -x "$build/bench/xls_bench" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORIN_BUILD_BENCH=ON -DQUORIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target xls_bench >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3

cat >"$work/make.py" <<'PY'
import sys, xlwt
rows, path = int(sys.argv[1]), sys.argv[2]
b = xlwt.Workbook()
s = b.add_sheet("vaga")
bold = xlwt.easyxf("font: bold on; borders: top thin, bottom thin; pattern: pattern solid, fore_colour silver_ega")
dt = xlwt.easyxf(num_format_str="dd.mm.yyyy hh:mm:ss")
d = xlwt.easyxf(num_format_str="dd.mm.yyyy")
t = xlwt.easyxf(num_format_str="hh:mm:ss")
for c, name in enumerate(["Teza", "Enota", "Oznaka", "Datum in ura", "Datum", "Ura"]):
    s.write(0, c, name, bold)
for r in range(1, rows):
    s.write(r, 0, 1000 + r * 0.5)
    s.write(r, 1, "kg")
    s.write(r, 2, "A%d" % r)
    s.write(r, 3, 45000 + r / 1440.0, dt)
    s.write(r, 4, 45000 + r // 1440, d)
    s.write(r, 5, (r % 1440) / 1440.0, t)
b.save(path)
PY

cat >"$work/rewrite.py" <<'PY'
# What a user scripts: read everything with xlrd, write it again with xlwt
# (values and number formats), add the row below the last one.
import resource, sys, time, xlrd, xlwt
path, appends = sys.argv[1], int(sys.argv[2])
total = 0.0
for _ in range(appends):
    start = time.monotonic()
    book = xlrd.open_workbook(path, formatting_info=True)
    out = xlwt.Workbook()
    styles = {}
    for sheet in book.sheets():
        target = out.add_sheet(sheet.name)
        for r in range(sheet.nrows):
            for c, cell in enumerate(sheet.row(r)):
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                fmt = book.format_map[book.xf_list[cell.xf_index].format_key].format_str
                style = styles.get(fmt) or styles.setdefault(fmt, xlwt.easyxf(num_format_str=fmt))
                target.write(r, c, cell.value, style)
    sheet = out.get_sheet(0)
    row = book.sheet_by_index(0).nrows
    sheet.write(row, 0, 1234.5)
    sheet.write(row, 1, "kg")
    sheet.write(row, 2, "A17")
    sheet.write(row, 3, 46000.5, xlwt.easyxf(num_format_str="dd.mm.yyyy hh:mm:ss"))
    sheet.write(row, 4, 46000, xlwt.easyxf(num_format_str="dd.mm.yyyy"))
    sheet.write(row, 5, 0.5, xlwt.easyxf(num_format_str="hh:mm:ss"))
    out.save(path + ".new")
    import os
    os.replace(path + ".new", path)
    total += time.monotonic() - start
print("%.4f %.1f" % (total / appends, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))
PY

printf '%-8s %14s %12s %16s %14s %8s\n' rows "quorin s/app" "quorin MiB" "xlrd+xlwt s/app" "xlrd+xlwt MiB" ratio
for rows in 1000 10000 60000; do
  "$py" "$work/make.py" "$rows" "$work/ours.xls"
  cp "$work/ours.xls" "$work/theirs.xls"
  read -r ours oursMem < <("$build/bench/xls_bench" "$work/ours.xls" 20)
  read -r theirs theirsMem < <("$py" "$work/rewrite.py" "$work/theirs.xls" 3)
  ratio="$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.0f", a / b }')"
  printf '%-8s %14s %12s %16s %14s %7sx\n' "$rows" "$ours" "$oursMem" "$theirs" "$theirsMem" "$ratio"
done
