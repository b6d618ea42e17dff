"""Peak resident memory of each conversion call beside the bound it is held to.

Each call runs in a fresh interpreter that has already imported sheetmill and
_sheetmill; what the call adds is the process's peak (VmHWM) after it minus
the peak before it. The bound is what the call cannot do without, plus a
fixed allowance:

  convert, _sheetmill.convert   file + CSV + shared-string table + 64 MiB
  convert_to (a path)           file + shared-string table + 64 MiB

The table is its texts back to back plus 8 bytes of offset and length per
item. Usable alone: `.venv/bin/python bench/memory.py FILE.xlsx ...`.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path

MIB = 1 << 20
ALLOWANCE = 64 * MIB
CALLS = ("convert", "convert_to", "_sheetmill.convert")

# Run in the child: the peak before and after one call, and the CSV's size.
_CHILD = r"""
import json, os, sys
import sheetmill, _sheetmill

def peak():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")

call, source, out = sys.argv[1:4]
before = peak()
if call == "convert":
    size = len(sheetmill.convert(source))
elif call == "convert_to":
    size = sheetmill.convert_to(source, out)
else:
    size = len(_sheetmill.convert(source))
print(json.dumps({"before": before, "after": peak(), "csv": size}))
"""


@dataclass
class Peak:
    workbook: str
    call: str
    added: int  # bytes the call added to the process's peak
    bound: int
    file_bytes: int
    csv_bytes: int
    table_bytes: int

    @property
    def within(self) -> bool:
        return self.added <= self.bound


_ITEM = re.compile(rb"<(?:\w+:)?si[\s>/]")
_TEXT = re.compile(rb"<((?:\w+:)?t)(?:\s[^>]*)?>(.*?)</\1>", re.S)


def table_bytes(xlsx: Path) -> int:
    """The size of the shared-string table the converter builds: raw text
    runs (phonetic runs, rare, counted too) and one 8-byte span per item."""
    with zipfile.ZipFile(xlsx) as archive:
        try:
            xml = archive.read("xl/sharedStrings.xml")
        except KeyError:
            return 0
    texts = sum(len(match.group(2)) for match in _TEXT.finditer(xml))
    return texts + 8 * len(_ITEM.findall(xml))


def measure(python: Path, xlsx: Path, call: str, table: int) -> Peak:
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "out.csv"
        done = subprocess.run([str(python), "-c", _CHILD, call, str(xlsx), str(out)],
                              capture_output=True, text=True, check=True)
    values = json.loads(done.stdout.strip().splitlines()[-1])
    file_bytes = xlsx.stat().st_size
    csv = values["csv"] if call != "convert_to" else 0
    return Peak(xlsx.name, call, values["after"] - values["before"], file_bytes + csv + table + ALLOWANCE,
                file_bytes, values["csv"], table)


def measure_all(python: Path, workbooks: list[Path], say=lambda text: None) -> list[Peak]:
    peaks = []
    for xlsx in workbooks:
        table = table_bytes(xlsx)
        for call in CALLS:
            peak = measure(python, xlsx, call, table)
            say(f"memory {xlsx.name} {call}: {peak.added / MIB:.0f} MiB, bound {peak.bound / MIB:.0f} MiB")
            peaks.append(peak)
    return peaks


def markdown(peaks: list[Peak]) -> list[str]:
    lines = [
        "| workbook | call | file MiB | CSV MiB | table MiB | peak added MiB | bound MiB | within |",
        "|---|---|---:|---:|---:|---:|---:|---|",
    ]
    for p in peaks:
        lines.append(f"| {p.workbook} | `{p.call}` | {p.file_bytes / MIB:.0f} | {p.csv_bytes / MIB:.0f} | "
                     f"{p.table_bytes / MIB:.0f} | {p.added / MIB:.0f} | {p.bound / MIB:.0f} | "
                     f"{'yes' if p.within else '**no**'} |")
    return lines


if __name__ == "__main__":
    paths = [Path(arg) for arg in sys.argv[1:]]
    if not paths:
        sys.exit("usage: memory.py FILE.xlsx ...")
    print("\n".join(markdown(measure_all(Path(sys.executable), paths, say=print))))
