#!/usr/bin/python3
"""Appends to .xlsx files made by other programs: the first one and the next.

  /usr/bin/python3 bench/foreign_append_bench.py [--append build/bench/workbook_append_bench]
      [--sizes 100000,1000000] [--ranges-rows 20000] [--repeat 10] [--keep DIR]

Makes, with openpyxl, workbooks of the sizes given, shaped as a weighing log
(date and time, weight, code, tare, date, time, note), and at --ranges-rows
rows the same with a table over the data, with the sheet's autofilter, and
with a defined name over the weights, each ending at the last row; also one
saved by Gnumeric (ssconvert) and one by LibreOffice when they are there.
On a copy of each it times the first append by the store (for a file made
elsewhere the full rewrite that makes the next ones in place) and the CPU
time (user and system) of its process, then the
median of --repeat further appends, with the bytes each wrote (journal and
scratch files included). Ends with the goals: the first append under 0.2 s
at 100,000 rows and under 2 s at 1,000,000; the later appends to the files
with ranges written in place (under 64 KiB each).

--keep DIR keeps the fixtures there between runs (they take a while to make
at 1,000,000 rows).
"""
import argparse
import datetime
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(append, path, count, cpu=None):
    """The seconds and bytes of each append; `cpu`, a list, gets the user+sys
    seconds of the whole process (its start and the store's included)."""
    before = children_cpu()
    out = subprocess.run([append, path, str(count), "--bytes"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode()
    if cpu is not None:
        cpu.append(children_cpu() - before)
    return [(float(s), int(b)) for s, b in (line.split() for line in out.strip().splitlines())]


def make_openpyxl(path, rows, ranges=None):
    import openpyxl
    from openpyxl.worksheet.table import Table
    from openpyxl.workbook.defined_name import DefinedName
    write_only = ranges is None
    book = openpyxl.Workbook(write_only=write_only)
    sheet = book.create_sheet("vaga") if write_only else book.active
    if not write_only:
        sheet.title = "vaga"
    sheet.append(["datum", "teza", "koda", "tara", "dan", "ura", "opomba"])
    start = datetime.datetime(2026, 1, 1, 6, 0, 0)
    for r in range(rows):
        moment = start + datetime.timedelta(seconds=37 * r)
        sheet.append([moment, 1000 + (r * 7) % 9000 + 0.5, "K%05d" % (r % 50000), 12.1,
                      moment.date(), moment.time(), "tehtanje"])
    last = rows + 1
    if ranges == "table":
        sheet.add_table(Table(displayName="Tehtanja", ref="A1:G%d" % last))
    elif ranges == "filter":
        sheet.auto_filter.ref = "A1:G%d" % last
    elif ranges == "name":
        name = DefinedName("teze", attr_text="vaga!$B$2:$B$%d" % last)
        if hasattr(book.defined_names, "add"):
            book.defined_names.add(name)  # openpyxl 3.1
        else:
            book.defined_names.append(name)
    book.save(path)


def converted(tool, source, work, name):
    out = os.path.join(work, name)
    if tool == "ssconvert":
        command = ["ssconvert", "--export-type=Gnumeric_Excel:xlsx2", source, out]
    else:
        folder = os.path.join(work, "lo-" + name)
        command = ["soffice", "-env:UserInstallation=file://" + os.path.join(work, "lo-profile"),
                   "--headless", "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", folder,
                   source]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if tool != "ssconvert":
        shutil.move(os.path.join(folder, os.path.basename(source)), out)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--append", default=os.path.join(HERE, "..", "build", "bench",
                                                         "workbook_append_bench"))
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--ranges-rows", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--keep")
    args = parser.parse_args()
    append = os.path.abspath(args.append)
    with tempfile.TemporaryDirectory(prefix="quorin-foreign-") as scratch:
        fixtures = args.keep or scratch
        os.makedirs(fixtures, exist_ok=True)
        cases = []

        def fixture(name, make):
            path = os.path.join(fixtures, name)
            if not os.path.exists(path):
                make(path)
            cases.append((name, path))

        for rows in (int(s) for s in args.sizes.split(",")):
            fixture("openpyxl-%d.xlsx" % rows, lambda p, n=rows: make_openpyxl(p, n))
        n = args.ranges_rows
        for ranges in ("table", "filter", "name"):
            fixture("openpyxl-%s-%d.xlsx" % (ranges, n), lambda p, r=ranges: make_openpyxl(p, n, r))
        plain = os.path.join(fixtures, "openpyxl-plain-%d.xlsx" % n)
        if not os.path.exists(plain):
            make_openpyxl(plain, n)
        for tool, name in (("ssconvert", "gnumeric-%d.xlsx" % n),
                           ("soffice", "libreoffice-%d.xlsx" % n)):
            if shutil.which(tool):
                fixture(name, lambda p, t=tool, m=name: shutil.move(converted(t, plain, scratch, m), p))

        print("%-28s %10s %10s %12s %12s %12s" % ("file", "first s", "first cpu", "first bytes",
                                                  "next ms", "next bytes"))
        results = {}
        for name, path in cases:
            work = os.path.join(scratch, "work.xlsx")
            shutil.copy(path, work)
            cpu = []
            [(first, first_bytes)] = run(append, work, 1, cpu)
            later = run(append, work, args.repeat)
            next_s = statistics.median(s for s, _ in later)
            next_b = int(statistics.median(b for _, b in later))
            results[name] = (first, next_s, next_b)
            print("%-28s %10.3f %10.3f %12d %12.2f %12d" % (name, first, cpu[0], first_bytes,
                                                            next_s * 1000, next_b))
            sys.stdout.flush()
            os.remove(work)
    print()
    failed = False
    for name, (first, _, next_b) in sorted(results.items()):
        goal = None
        if name == "openpyxl-100000.xlsx":
            goal = ("first append under 0.2 s", first < 0.2)
        elif name == "openpyxl-1000000.xlsx":
            goal = ("first append under 2 s", first < 2.0)
        elif "-%d." % args.ranges_rows in name:
            goal = ("next appends in place (< 64 KiB)", next_b < 64 * 1024)
        if goal:
            print("goal %s: %s: %s" % (name, goal[0], "met" if goal[1] else "MISSED"))
            failed = failed or not goal[1]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
