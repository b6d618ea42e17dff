"""Thousands of conversions, succeeding and failing, leave the process's
resident memory flat."""

from __future__ import annotations

import gc
import os
import zipfile

import _sheetmill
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
