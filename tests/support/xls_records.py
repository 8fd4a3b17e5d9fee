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
