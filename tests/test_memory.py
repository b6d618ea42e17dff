"""Thousands of conversions, succeeding and failing, leave the process's
resident memory flat; one conversion's peak stays within what it must hold."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import zipfile

import _sheetmill
import pytest
from workbooks import sheet_xml, sst_xml, workbook_bytes
from ziplayout import Member, build_archive

ROUNDS = 400


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_rss_stays_flat_over_thousands_of_calls(tmp_path):
    # Each case holds enough data (file, inflated XML, table, output, threads)
    # that a leak of any one of them per call adds up to tens of megabytes.
    body = "".join(f'<row><c t="s"><v>{i % 50}</v></c><c><v>{i}</v></c></row>' for i in range(4000))
    shared = sst_xml([f"<t>item {i}, {'x' * 40}</t>" for i in range(50)])
    good = workbook_bytes(sheet_xml(body), shared)
    cases = {
        "good": good,
        "stored": workbook_bytes(sheet_xml(body), shared, zipfile.ZIP_STORED),
        # the sheet's data is no DEFLATE stream: fails after the table is built
        "decompress failed": build_archive([
            Member(b"xl/sharedStrings.xml", shared),
            Member(b"xl/worksheets/sheet1.xml", b"<row/>" * 100, stored=b"\xff" * 20_000),
        ]).data,
        "truncated": good[:-1],
        "no sheet": build_archive([Member(b"xl/sharedStrings.xml", shared)]).data,
    }
    paths = []
    for label, data in cases.items():
        path = tmp_path / f"{len(paths)}.xlsx"
        path.write_bytes(data)
        paths.append(path)
    missing = tmp_path / "missing.xlsx"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    paths += [missing, fifo]

    def convert_all(rounds: int) -> None:
        for _ in range(rounds):
            for path in paths:
                try:
                    _sheetmill.convert(path)
                except (RuntimeError, ValueError):
                    pass

    convert_all(50)  # warm-up: allocator pools, thread stacks, caches
    gc.collect()
    before = resident_bytes()
    convert_all(ROUNDS)
    gc.collect()
    growth = resident_bytes() - before
    assert growth < 32 << 20, f"resident memory grew by {growth >> 20} MiB over {ROUNDS * len(paths)} calls"


# In a child interpreter, so that its peak resident size (VmHWM) is the
# call's own; prints what the call added to the peak after import and the
# CSV's size.
PEAK_CHILD = """
import json, re, sys
import _sheetmill, sheetmill

def peak():
    with open('/proc/self/status') as status:
        return int(re.search(r'VmHWM:\\s*(\\d+) kB', status.read()).group(1)) << 10

call, source, out = sys.argv[1:4]
base = peak()
if call == "convert":
    csv = sheetmill.convert(source)
elif call == "convert_to":
    sheetmill.convert_to(source, out)
    csv = open(out, "rb").read()
else:
    csv = _sheetmill.convert(source)
added = peak() - base
print(json.dumps([added, len(csv), csv[csv.rindex(b"\\n", 0, len(csv) - 1):].decode()]))
"""

MIB = 1 << 20
TEXT_BYTES = 100
ITEMS = 4000
# A phonetic run per item, which the table leaves out: 96 MiB of the member
# in all, as much again as the CSV. Its hex digits keep the member within
# the ratio of inflated to compressed size that shared strings may have.
PHONETIC_HEX = 2048
PHONETIC_BLANKS = 22 * 1024
CELLS = 1_000_000


@pytest.fixture(scope="module")
def markup_heavy(tmp_path_factory: pytest.TempPathFactory) -> tuple[str, int, int]:
    """A workbook whose shared strings are mostly markup and whose sheet
    writes each text many times; its path, the table's and the XML's sizes."""
    items = [
        f"<t>{i:08d}{'x' * (TEXT_BYTES - 8)}</t><rPh sb=\"0\" eb=\"1\"><t>"
        f"{os.urandom(PHONETIC_HEX // 2).hex()}{' ' * PHONETIC_BLANKS}</t></rPh>"
        for i in range(ITEMS)
    ]
    shared = sst_xml(items)
    rows = "".join(
        f'<row r="{r + 1}">' + "".join(f'<c t="s"><v>{(r * 10 + k) % ITEMS}</v></c>' for k in range(10)) + "</row>"
        for r in range(CELLS // 10)
    )
    path = tmp_path_factory.mktemp("memory") / "markup.xlsx"
    # The dimension is right, so that the rectangle is made in one pass.
    sheet = sheet_xml(rows).replace(b"<sheetData>", f'<dimension ref="A1:J{CELLS // 10}"/><sheetData>'.encode())
    path.write_bytes(workbook_bytes(sheet, shared))
    return str(path), ITEMS * (TEXT_BYTES + 8), len(shared)


@pytest.mark.slow
@pytest.mark.parametrize("call", ["convert", "_sheetmill.convert", "convert_to"])
def test_peak_stays_within_file_csv_and_table(tmp_path, markup_heavy, call):
    path, table, xml = markup_heavy
    done = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD, call, path, str(tmp_path / "out.csv")],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert done.returncode == 0, done.stderr
    added, csv, last = json.loads(done.stdout)
    assert csv > CELLS * TEXT_BYTES
    # The texts outlive the pages given back after them, up to the last item.
    assert last == "\n" + ",".join(f"{i:08d}{'x' * (TEXT_BYTES - 8)}" for i in range(ITEMS - 10, ITEMS)) + "\n"
    file = os.path.getsize(path)
    if call == "convert_to":
        # The CSV goes to the file piece by piece; the shared strings' XML is
        # inflated whole before the table is made of it.
        bound = file + max(xml, table) + 64 * MIB
    else:
        # The markup the texts were moved over is given back before the CSV
        # grows, so the XML and the CSV are never resident together.
        bound = file + csv + table + 64 * MIB
    assert added <= bound, f"peak grew by {added / MIB:.0f} MiB, bound {bound / MIB:.0f} MiB"
