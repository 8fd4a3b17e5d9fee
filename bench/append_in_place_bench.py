#!/usr/bin/python3
"""In-place append benchmark: one append to big .xlsx, .ods and ;-text files.

  /usr/bin/python3 bench/append_in_place_bench.py [--append build-bench/bench/workbook_append_bench]
      [--baseline OLD/workbook_append_bench] [--sizes 1000,10000,100000,1000000]
      [--rivals-up-to 100000] [--libreoffice-up-to 1000000] [--ods-up-to 100000]
      [--formats xlsx,ods,csv] [--repeat 20]

For each size it makes an .xlsx and an .ods of that many rows shaped as the
service writes them (our first append, its data row repeated) and the same
files saved by LibreOffice, then measures on copies of each:

  rewrite    one append by the store as it was before the in-place append
             (--baseline: workbook_append_bench built from an older commit;
             it writes the whole file beside itself, so its bytes are given
             as the new file's size), or else with the in-place append
             turned off (which still prepares the file for it)
  1 flush    one 4 KiB write and fdatasync just before (the disk's floor at
             that moment; an in-place append flushes three times)
  first      the first append by the store: a file made elsewhere has no
             flush point, so this is the full rewrite that puts the sheet
             (content.xml of an .ods) last and records one
  in place   the median of the next appends, time and bytes written
             (journal included)
  openpyxl   load, append, save (up to --rivals-up-to rows)
  ssconvert  Gnumeric's load and save, a native floor (same limit)

and for ;-text the rewrite against the in-place append. Fixture files are
made here, in a temporary folder, never kept. Ends with the goals:
at 1,000,000 rows an append under 5 ms that writes under 64 KiB, and at
100,000 rows over 1,000 times faster than openpyxl.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workbook_bench as wb  # noqa: E402  (its fixture growers and rivals)


def appends(append, path, count, *flags):
    """Seconds and bytes written of each of `count` appends."""
    _, _, out = wb.run_measured([append, path, str(count), "--bytes"] + list(flags))
    pairs = [line.split() for line in out.strip().splitlines()]
    return [(float(s), int(b)) for s, b in pairs]


def baseline_append(baseline, path):
    """Seconds of one append by an older workbook_append_bench, and the new
    file's size (at least what the whole rewrite wrote)."""
    _, _, out = wb.run_measured([baseline, path, "1"])
    return float(out.split()[0]), os.path.getsize(path)


def flush_floor(work, count=20):
    """Median seconds of one 4 KiB write and fdatasync in `work`: what one
    flush costs on this disk at this moment (an in-place append makes three:
    the journal, its folder entry, the file)."""
    path = os.path.join(work, "floor.bin")
    times = []
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for i in range(count):
            start = time.monotonic()
            os.pwrite(fd, b"x" * 4096, i * 4096)
            os.fdatasync(fd)
            times.append(time.monotonic() - start)
    finally:
        os.close(fd)
        os.remove(path)
    return statistics.median(times)


def libreoffice_copy(path, work):
    out = os.path.join(work, "lo")
    os.makedirs(out, exist_ok=True)
    to = "ods" if path.endswith(".ods") else "xlsx:Calc MS Excel 2007 XML"
    subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(work, "lo-profile"),
                    "--headless", "--convert-to", to, "--outdir", out, path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(out, os.path.basename(path))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--append", default=os.path.join(HERE, "..", "build-bench", "bench",
                                                         "workbook_append_bench"))
    parser.add_argument("--baseline", help="workbook_append_bench of the store before the in-place append")
    parser.add_argument("--sizes", default="1000,10000,100000,1000000")
    parser.add_argument("--rivals-up-to", type=int, default=100000)
    parser.add_argument("--libreoffice-up-to", type=int, default=1000000)
    parser.add_argument("--ods-up-to", type=int, default=100000)
    parser.add_argument("--formats", default="xlsx,ods,csv")
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    append = os.path.abspath(args.append)
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {}
    with tempfile.TemporaryDirectory(prefix="quorin-inplace-") as work:
        wb.command_output_file = os.path.join(work, "stdout.txt")
        print("%-4s %-11s %8s  %-10s %11s %12s %9s" %
              ("fmt", "made by", "rows", "who", "ms/append", "bytes/append", "vs ours"))

        def show(fmt, maker, rows, who, seconds, written, ours=None):
            ratio = "%8.0fx" % (seconds / ours) if ours else ""
            print("%-4s %-11s %8d  %-10s %11.2f %12s %9s" %
                  (fmt, maker, rows, who, seconds * 1000, written if written is not None else "-", ratio))
            sys.stdout.flush()

        for ext, grow in ((".xlsx", wb.grow_xlsx), (".ods", wb.grow_ods), (".csv", wb.grow_csv)):
            fmt = ext[1:]
            if fmt not in args.formats.split(","):
                continue
            seed = os.path.join(work, "seed" + ext)
            appends(append, seed, 1)
            for rows in sizes:
                if ext == ".ods" and rows > args.ods_up_to:
                    continue
                base = os.path.join(work, "base-%d%s" % (rows, ext))
                shutil.copy(seed, base)
                grow(base, rows)
                makers = [("quorin", base)]
                if ext != ".csv" and rows <= args.libreoffice_up_to:
                    makers.append(("LibreOffice", libreoffice_copy(base, work)))
                for maker, source in makers:
                    work_file = os.path.join(work, "work" + ext)
                    shutil.copy(source, work_file)
                    if args.baseline and ext != ".csv":
                        rewrite, rewrite_bytes = baseline_append(os.path.abspath(args.baseline), work_file)
                    else:
                        [(rewrite, rewrite_bytes)] = appends(append, work_file, 1, "--rewrite")
                    shutil.copy(source, work_file)
                    [(first, first_bytes)] = appends(append, work_file, 1)
                    # The rewrites above leave megabytes for the disk to write back;
                    # let it, so that the flushes measured are the appends' own.
                    os.sync()
                    time.sleep(1)
                    floor = flush_floor(work)
                    later = appends(append, work_file, args.repeat)
                    ours = statistics.median(s for s, _ in later)
                    ours_bytes = int(statistics.median(b for _, b in later))
                    results[(fmt, maker, rows)] = (ours, ours_bytes)
                    show(fmt, maker, rows, "rewrite", rewrite, rewrite_bytes, ours)
                    if ext != ".csv":
                        show(fmt, maker, rows, "first", first, first_bytes, ours)
                    show(fmt, maker, rows, "in place", ours, ours_bytes)
                    show(fmt, maker, rows, "1 flush", floor, 4096)
                    if ext != ".xlsx" or rows > args.rivals_up_to:
                        continue
                    for name, rival in (("openpyxl", wb.python_rival(wb.OPENPYXL)),
                                        ("ssconvert", wb.ssconvert_rival)):
                        theirs_file = os.path.join(work, "theirs" + ext)
                        shutil.copy(source, theirs_file)
                        theirs, _ = rival(theirs_file, work)
                        results[(fmt, maker, rows, name)] = theirs
                        show(fmt, maker, rows, name, theirs, None, ours)
    print()
    failures = []
    for (key, value) in sorted(results.items(), key=str):
        if len(key) != 3 or key[2] != 1000000:
            continue
        seconds, written = value
        ok = seconds < 0.005 and written < 64 * 1024
        print("goal %s (%s) 1,000,000 rows: < 5 ms and < 64 KiB, measured %.2f ms and %d bytes: %s" %
              (key[0], key[1], seconds * 1000, written, "met" if ok else "MISSED"))
        if not ok:
            failures.append(key)
    for maker in ("quorin", "LibreOffice"):
        key = ("xlsx", maker, 100000, "openpyxl")
        if key in results:
            ratio = results[key] / results[("xlsx", maker, 100000)][0]
            print("goal xlsx (%s) 100,000 rows: > 1000x faster than openpyxl, measured %.0fx: %s" %
                  (maker, ratio, "met" if ratio > 1000 else "MISSED"))
            if ratio <= 1000:
                failures.append(key)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
