"""Hostile workbooks at full size: each built small on disk, converted in a
fresh process, with its wall time, peak resident memory and outcome.

    .venv/bin/python bench/hostile.py [--cache DIR] [--only NAME]... [--scaling]

Every file is at most 10 MB on disk; the goal for each call is 15 s and
1 GiB at most, and either the right CSV or an error that names its limit.

--scaling runs the metadata's scaling table instead: each size twice, so that
the time of twice the content can be set beside the time of the content
(about twice is linear), with the longest pause a 5 ms heartbeat thread saw
while the call ran; and the memory a process keeps after many distinct
uploads whose metadata parses large, against what it held before them.
"""

from __future__ import annotations

import argparse
import io
import os
import subprocess
import sys
import time
import zipfile
import zlib
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
MiB = 1 << 20


def root_rels() -> bytes:
    return (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>').encode()


def workbook(sheets: int = 1) -> bytes:
    listed = "".join(f'<sheet name="S{i}" sheetId="{i}" r:id="rId{i}"/>' for i in range(1, sheets + 1))
    return f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>{listed}</sheets></workbook>'.encode()


def workbook_rels(sheets: int = 1, styles: bool = False) -> bytes:
    rels = "".join(f'<Relationship Id="rId{i}" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
                   for i in range(1, sheets + 1))
    rels += f'<Relationship Id="rS" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
    if styles:
        rels += f'<Relationship Id="rY" Type="{REL}/styles" Target="styles.xml"/>'
    return f'<Relationships xmlns="{PKG}">{rels}</Relationships>'.encode()


def sheet(rows: bytes) -> bytes:
    return f'<?xml version="1.0"?>\n<worksheet xmlns="{MAIN}"><sheetData>'.encode() + rows + b"</sheetData></worksheet>"


class Streamed:
    """A member written from chunks, so that gigabytes never sit in memory."""

    def __init__(self, *chunks: bytes | tuple[bytes, int]) -> None:
        self.chunks = chunks


def write_zip(path: Path, members: dict[str, bytes | Streamed]) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9, allowZip64=True) as archive:
        for name, data in members.items():
            if isinstance(data, bytes):
                archive.writestr(name, data)
                continue
            with archive.open(name, "w", force_zip64=True) as member:
                for chunk in data.chunks:
                    if isinstance(chunk, tuple):
                        block, times = chunk
                        for _ in range(times):
                            member.write(block)
                    else:
                        member.write(chunk)


def basic(**extra: bytes | Streamed) -> dict[str, bytes | Streamed]:
    members: dict[str, bytes | Streamed] = {
        "_rels/.rels": root_rels(),
        "xl/workbook.xml": workbook(),
        "xl/_rels/workbook.xml.rels": workbook_rels(styles="xl/styles.xml" in extra),
        "xl/worksheets/sheet1.xml": sheet(b'<row r="1"><c r="A1"><v>1</v></c></row>'),
    }
    members.update(extra)
    return members


BLOCK = 1 << 16


def cases() -> dict[str, tuple[str, Callable[[Path], None], str]]:
    """name: (what it holds, builder, call)."""
    return {
        "unclosed": ("xl/workbook.xml with 250 MiB of unclosed <a>",
                     lambda p: write_zip(p, basic(**{"xl/workbook.xml": Streamed(
                         f'<workbook xmlns="{MAIN}">'.encode(), (b"<a>" * (BLOCK // 3), 250 * MiB // (BLOCK // 3 * 3)))})),
                     "sheets"),
        "padded": ("three metadata parts, each padded with 250 MiB of <a/>",
                   lambda p: write_zip(p, basic(**{
                       part: Streamed(head, (b"<a/>" * (BLOCK // 4), 250 * MiB // BLOCK), tail)
                       for part, head, tail in [
                           ("_rels/.rels", f'<Relationships xmlns="{PKG}">'.encode(), root_rels()[len(f'<Relationships xmlns="{PKG}">'):]),
                           ("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}">'.encode(), workbook()[len(f'<workbook xmlns="{MAIN}" xmlns:r="{REL}">'):]),
                           ("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG}">'.encode(), workbook_rels()[len(f'<Relationships xmlns="{PKG}">'):]),
                       ]})),
                   "sheets"),
        "million-sheets": ("a million sheets",
                           lambda p: write_zip(p, basic(**{"xl/workbook.xml": workbook(1_000_000),
                                                           "xl/_rels/workbook.xml.rels": workbook_rels(1_000_000)})),
                           "convert"),
        "cdata-amp": ("shared strings: CDATA full of &",
                      lambda p: write_zip(p, basic(**{
                          "xl/worksheets/sheet1.xml": sheet(b'<row><c t="s"><v>0</v></c></row>'),
                          "xl/sharedStrings.xml": Streamed(f'<sst xmlns="{MAIN}"><si><t><![CDATA['.encode(),
                                                           (b"&" * BLOCK, 1000 * MiB // BLOCK), b"]]></t></si></sst>")})),
                      "convert-capped"),
        "blank-row": ("one row of 2 GB of blanks",
                      lambda p: write_zip(p, basic(**{"xl/worksheets/sheet1.xml": Streamed(
                          f'<?xml version="1.0"?>\n<worksheet xmlns="{MAIN}"><sheetData><row r="1">'.encode(),
                          (b" " * BLOCK, 2000 * MiB // BLOCK), b"</row></sheetData></worksheet>")})),
                      "convert-capped"),
        "endless-declaration": ("a worksheet whose XML declaration never ends",
                                lambda p: write_zip(p, basic(**{"xl/worksheets/sheet1.xml": Streamed(
                                    b'<?xml version="1.0" ', (b" " * BLOCK, 2000 * MiB // BLOCK))})),
                                "convert-capped"),
        "unused-string": ("a 3 GB shared string that no cell uses",
                          lambda p: write_zip(p, basic(**{"xl/sharedStrings.xml": Streamed(
                              f'<sst xmlns="{MAIN}"><si><t>'.encode(), (b"x" * BLOCK, 3000 * MiB // BLOCK),
                              b"</t></si></sst>")})),
                          "convert-capped"),
        "format-code": ("one number format code of 200 MiB",
                        lambda p: write_zip(p, basic(**{"xl/styles.xml": Streamed(
                            f'<styleSheet xmlns="{MAIN}"><numFmts count="1"><numFmt numFmtId="164" formatCode="'.encode(),
                            (b"0" * BLOCK, 200 * MiB // BLOCK),
                            b'"/></numFmts><cellXfs count="1"><xf numFmtId="164"/></cellXfs></styleSheet>')})),
                        "convert-iso"),
        "xfd-rows": ("every row's one cell at column XFD",
                     lambda p: write_zip(p, basic(**{"xl/worksheets/sheet1.xml": Streamed(
                         f'<?xml version="1.0"?>\n<worksheet xmlns="{MAIN}"><sheetData>'.encode(),
                         (b'<row><c r="XFD1"><v>1</v></c></row>' * (BLOCK // 35), 40 * MiB // BLOCK),
                         b"</sheetData></worksheet>")})),
                     "convert-to-file-object"),
    }


CALLS = {
    "sheets": "sheetmill.sheets(path)",
    "convert": "sheetmill.convert(path)",
    "convert-capped": "sheetmill.convert(path, max_bytes=1000)",
    "convert-iso": "sheetmill.convert(path, dates='iso')",
    "convert-to-file-object": "sheetmill.convert_to(path, Sink())",
    "idle": "time.sleep(2) or []",
}

CHILD = """
import sys, time
import sheetmill
from sheetmill import _native
class Sink:
    total = 0
    def write(self, data):
        self.total += len(data)
        return len(data)
path = sys.argv[1]
workers = int(sys.argv[2])
if workers:
    # The native call itself, with a given worker count.
    def convert_to_workers(path):
        archive = open(path, "rb").read()
        sink = Sink()
        _native.convert(archive, "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", None, False, None,
                        sink.write, workers)
        return sink.total
start = time.perf_counter()
try:
    result = convert_to_workers(path) if workers else CALL
    outcome = f"ok: {result if isinstance(result, int) else len(result)} bytes" if not isinstance(result, list) else f"ok: {len(result)} sheets"
except Exception as exc:
    outcome = f"{type(exc).__module__}.{type(exc).__qualname__}: {str(exc)[:160]}"
took = time.perf_counter() - start
# VmHWM, not ru_maxrss: Linux carries ru_maxrss over from the parent.
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) / 1024
print(f"{took:.2f}\\t{peak:.0f}\\t{outcome}")
"""


def many_sheets(count: int) -> dict[str, bytes | Streamed]:
    return basic(**{"xl/workbook.xml": workbook(count), "xl/_rels/workbook.xml.rels": workbook_rels(count)})


def many_styles(count: int) -> dict[str, bytes | Streamed]:
    return basic(**{"xl/styles.xml": Streamed(
        f'<styleSheet xmlns="{MAIN}"><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy"/></numFmts>'
        '<cellXfs>'.encode(), (b'<xf numFmtId="14"/>' * 1000, count // 1000), b"</cellXfs></styleSheet>")})


# name: (what it holds, builder, call); each comes in two sizes, the second
# twice the first.
SCALING: list[tuple[str, str, Callable[[Path], None], str]] = [
    # The pauses the heartbeat sees with no call at all: what the machine
    # itself adds, for the rows below to be read against.
    ("idle", "nothing: a 2 s sleep", lambda p: write_zip(p, basic()), "idle"),
    *[(f"sheets-{n}", f"{n:,} sheets", lambda p, n=n: write_zip(p, many_sheets(n)), call)
      for call in ("sheets", "convert") for n in (50_000, 100_000)],
    *[(f"styles-{n}", f"a styles part of {n:,} <xf>", lambda p, n=n: write_zip(p, many_styles(n)), "convert-iso")
      for n in (900_000, 1_800_000)],
]

SCALING_CHILD = """
import sys, threading, time
import sheetmill
path = sys.argv[1]
longest = 0.0
done = False
def heartbeat():
    global longest
    last = time.perf_counter()
    while not done:
        time.sleep(0.005)
        now = time.perf_counter()
        longest = max(longest, now - last - 0.005)
        last = now
beat = threading.Thread(target=heartbeat)
beat.start()
start = time.perf_counter()
cpu = time.process_time()
try:
    result = CALL
    outcome = f"ok: {len(result)} sheets" if isinstance(result, list) else f"ok: {len(result)} bytes"
except Exception as exc:
    outcome = f"{type(exc).__qualname__}: {str(exc)[:120]}"
took = time.perf_counter() - start
cpu = time.process_time() - cpu
done = True
beat.join()
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) / 1024
print(f"{took:.2f}\\t{cpu:.2f}\\t{longest * 1000:.0f}\\t{peak:.0f}\\t{outcome}")
"""

# Distinct uploads, each a few KB stored, whose metadata parses to many MiB:
# a workbook part listing one sheet element over and over (only the first
# differs from upload to upload), each with its relationship.
RESIDUE_CHILD = """
import io, sys, zipfile
import sheetmill
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
def rss():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmRSS")) / 1024
def upload(i, sheets):
    listed = f'<sheet name="U{i}" sheetId="1" r:id="rId1"/>' + '<sheet name="S" sheetId="2" r:id="rId1"/>' * (sheets - 1)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                   f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>{listed}</sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                   f'Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}"><sheetData/></worksheet>')
    return out.getvalue()
sheets = int(sys.argv[1])
count = int(sys.argv[2])
uploads = [upload(i, sheets) for i in range(count)]
sheetmill.sheets(upload(-1, 1))
before = rss()
for data in uploads:
    sheetmill.sheets(data)
after = rss()
print(f"{before:.0f}\t{after:.0f}\t{len(uploads[0]) / 1e3:.0f}")
"""


def scaling(cache: Path) -> None:
    print("| file on disk | what it holds | call | time | CPU time | longest pause of a 5 ms heartbeat | peak memory "
          "| outcome |")
    print("|---|---|---|---:|---:|---:|---:|---|")
    for name, what, build, call in SCALING:
        path = cache / f"{name}.xlsx"
        if not path.exists():
            partial = path.with_suffix(".partial")
            build(partial)
            os.replace(partial, path)
        code = SCALING_CHILD.replace("CALL", CALLS[call])
        done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=900)
        line = done.stdout.strip() or f"0\t0\t0\t0\tcrashed: {done.stderr.strip()[-200:]}"
        took, cpu, pause, peak, outcome = line.split("\t", 4)
        size = path.stat().st_size
        shown = f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.0f} KB"
        print(f"| {shown} | {what} | {call} | {took} s | {cpu} s | {pause} ms | {peak} MiB | {outcome} |", flush=True)
    print()
    print("| uploads | sheets each | stored size each | resident before | resident after | kept |")
    print("|---:|---:|---:|---:|---:|---:|")
    for sheets, count in ((20_000, 48), (100_000, 48)):
        done = subprocess.run([sys.executable, "-c", RESIDUE_CHILD, str(sheets), str(count)], capture_output=True,
                              text=True, timeout=900)
        line = done.stdout.strip() or f"0\t0\t0\tcrashed: {done.stderr.strip()[-200:]}"
        before, after, stored = line.split("\t", 2)
        print(f"| {count} | {sheets:,} | {stored} KB | {before} MiB | {after} MiB | "
              f"{int(after) - int(before)} MiB |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cache", type=Path, default=HERE / "cache" / "hostile")
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--scaling", action="store_true")
    args = parser.parse_args()
    args.cache.mkdir(parents=True, exist_ok=True)
    if args.scaling:
        scaling(args.cache)
        return 0
    print("| file on disk | what it holds | call | peak memory | time | outcome |")
    print("|---|---|---|---:|---:|---|")
    for name, (what, build, call) in cases().items():
        if args.only and name not in args.only:
            continue
        path = args.cache / f"{name}.xlsx"
        if not path.exists():
            partial = path.with_suffix(".partial")
            build(partial)
            os.replace(partial, path)
        runs = [(call, 0)]
        if call == "convert-to-file-object":
            runs += [(f"_native, {w} workers", w) for w in (1, 2, 4, 6)]
        for label, workers in runs:
            code = CHILD.replace("CALL", CALLS.get(call, "None"))
            done = subprocess.run([sys.executable, "-c", code, str(path), str(workers)], capture_output=True,
                                  text=True, timeout=600)
            line = done.stdout.strip() or f"0\t0\tcrashed: {done.stderr.strip()[-200:]}"
            took, peak, outcome = line.split("\t", 2)
            size = path.stat().st_size
            shown = f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.0f} KB"
            print(f"| {shown} | {what} | {label} | {peak} MiB | {took} s | {outcome} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
