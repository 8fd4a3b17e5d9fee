"""Checks the stream positions stored inside an .xls workbook stream and
prints one line per fault, then a summary line:

  records xf=<XF records> format=<FORMAT records> index=<INDEX> dbcell=<DBCELL> rows=<ROW records in sheet n>...

Checked: every BOUNDSHEET points to a BOF; every INDEX entry to a DBCELL and
its DEFCOLWIDTH position to a DEFCOLWIDTH; every DBCELL back to a ROW
record; every EXTSST bucket to a byte inside the SST or its CONTINUE
records. Uses xlrd's own compound-file reader. Run with /usr/bin/python3.
"""
import struct
import sys
from xlrd import compdoc

data = open(sys.argv[1], "rb").read()
doc = compdoc.CompDoc(data, logfile=open("/dev/null", "w"))
stream = doc.get_named_stream("Workbook")
records = {}
order = []
pos = 0
while pos + 4 <= len(stream):
    rtype, length = struct.unpack_from("<HH", stream, pos)
    records[pos] = (rtype, stream[pos + 4:pos + 4 + length])
    order.append(pos)
    pos += 4 + length

faults = []
counts = {"xf": 0, "format": 0, "index": 0, "dbcell": 0}
sst_records = set()
in_sst = False
for p in order:
    rtype, body = records[p]
    if rtype == 0x00FC:
        in_sst = True
        sst_records.add(p)
    elif rtype == 0x003C and in_sst:
        sst_records.add(p)
    else:
        in_sst = False
    if rtype == 0x00E0:
        counts["xf"] += 1
    elif rtype == 0x041E:
        counts["format"] += 1
    elif rtype == 0x0085:
        target = struct.unpack_from("<I", body, 0)[0]
        if records.get(target, (None,))[0] != 0x0809:
            faults.append("BOUNDSHEET at %d points to %d, no BOF" % (p, target))
    elif rtype == 0x020B:
        counts["index"] += 1
        defcol = struct.unpack_from("<I", body, 12)[0]
        if defcol and records.get(defcol, (None,))[0] != 0x0055:
            faults.append("INDEX at %d: DEFCOLWIDTH position %d wrong" % (p, defcol))
        for at in range(16, len(body) - 3, 4):
            target = struct.unpack_from("<I", body, at)[0]
            if records.get(target, (None,))[0] != 0x00D7:
                faults.append("INDEX at %d points to %d, no DBCELL" % (p, target))
    elif rtype == 0x00D7:
        counts["dbcell"] += 1
        back = struct.unpack_from("<I", body, 0)[0]
        if back and records.get(p - back, (None,))[0] != 0x0208:
            faults.append("DBCELL at %d points back to %d, no ROW" % (p, p - back))


def sst_string_starts():
    """(position, count stated) of every string of the SST, walked across its
    CONTINUE records the way readers walk it."""
    chain = [p for p in order if p in sst_records]
    if not chain:
        return [], 0
    stated = struct.unpack_from("<I", records[chain[0]][1], 4)[0]
    index, at = 0, 8
    starts = []

    def left():
        return len(records[chain[index]][1]) - at

    def advance():
        nonlocal index, at
        index += 1
        at = 0
        if index >= len(chain):
            raise ValueError("SST runs past its records")

    def take(n):
        nonlocal at
        out = b""
        while n:
            if left() == 0:
                advance()
            k = min(n, left())
            out += records[chain[index]][1][at:at + k]
            at += k
            n -= k
        return out

    while True:
        while left() == 0 and index + 1 < len(chain):
            index, at = index + 1, 0
        if left() == 0:
            return starts, stated
        starts.append(chain[index] + 4 + at)
        cch, flags = struct.unpack("<HB", take(3))
        runs = struct.unpack("<H", take(2))[0] if flags & 8 else 0
        ext = struct.unpack("<I", take(4))[0] if flags & 4 else 0
        wide = flags & 1
        while cch:
            if left() == 0:
                advance()
                wide = take(1)[0] & 1
            n = min(cch, left() // (2 if wide else 1))
            if n == 0:
                raise ValueError("half a character")
            take(n * (2 if wide else 1))
            cch -= n
        take(4 * runs + ext)


try:
    string_starts, stated_count = sst_string_starts()
    if string_starts and stated_count != len(string_starts):
        faults.append("SST says %d strings, holds %d" % (stated_count, len(string_starts)))
except ValueError as e:
    string_starts = None
    faults.append("SST unreadable: %s" % e)
for p in order:
    rtype, body = records[p]
    if rtype == 0x00FF and string_starts is not None:
        dsst = struct.unpack_from("<H", body, 0)[0]
        buckets = (len(body) - 2) // 8
        if dsst and buckets != (len(string_starts) + dsst - 1) // dsst:
            faults.append("EXTSST has %d buckets for %d strings" % (buckets, len(string_starts)))
        for k in range(min(buckets, (len(string_starts) + dsst - 1) // dsst if dsst else 0)):
            ib = struct.unpack_from("<I", body, 2 + 8 * k)[0]
            if ib != string_starts[k * dsst]:
                faults.append("EXTSST bucket %d points to %d, string %d starts at %d"
                              % (k, ib, k * dsst, string_starts[k * dsst]))
for p in order:
    rtype, body = records[p]
    if rtype == 0x00FF:
        for at in range(2, len(body) - 7, 8):
            ib, cb = struct.unpack_from("<IH", body, at)
            if ib - cb not in sst_records or cb >= 4 + len(records[ib - cb][1]):
                faults.append("EXTSST bucket points to %d+%d, outside the SST" % (ib, cb))
for fault in faults:
    print(fault)
print("records " + " ".join("%s=%d" % kv for kv in counts.items()))
