"""The scan paths side by side: `_sheetmill.convert()` timed inside a fresh
process per run, with SHEETMILL_SCAN_PATH naming the path, and the CSV's
digest, which must be the same on every path.

    python bench/paths.py FILE.xlsx... [--runs N]     (project venv)

main.py runs it on the bench workbooks and adds its table to the results.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

CHILD = """
import hashlib, sys, time, _sheetmill
start = time.perf_counter()
data = _sheetmill.convert(sys.argv[1])
print(time.perf_counter() - start, hashlib.sha256(data).hexdigest())
"""


@dataclass
class PathTimes:
    seconds: list[float] = field(default_factory=list)
    digests: set[str] = field(default_factory=set)


def supported(python: Path, env: dict[str, str]) -> list[str]:
    code = "from sheetmill import _native; print(' '.join(_native.scan_paths()))"
    return subprocess.run([str(python), "-c", code], env=env, capture_output=True, text=True,
                          check=True).stdout.split()


def measure(python: Path, xlsx: Path, paths: list[str], runs: int, env: dict[str, str]) -> dict[str, PathTimes]:
    """Interleaved runs, the order rotated each round, as the main bench does."""
    times = {path: PathTimes() for path in paths}
    for round_number in range(runs):
        shift = round_number % len(paths)
        for path in paths[shift:] + paths[:shift]:
            out = subprocess.run([str(python), "-c", CHILD, str(xlsx)],
                                 env={**env, "SHEETMILL_SCAN_PATH": path},
                                 capture_output=True, text=True, check=True).stdout.split()
            times[path].seconds.append(float(out[0]))
            times[path].digests.add(out[1])
    return times


def table(results: dict[str, dict[str, PathTimes]], floors: dict[str, float]) -> str:
    """Markdown: per workbook, each path's median convert() time, its ratio
    to the reference path and to the workbook's stream floor, and whether
    every path wrote the same bytes."""
    lines = ["| Workbook | path | convert() median s | ÷ scalar | ÷ stream floor | same CSV as scalar |",
             "| --- | --- | ---: | ---: | ---: | --- |"]
    for book, times in results.items():
        reference = statistics.median(times["scalar"].seconds)
        for path, entry in times.items():
            median = statistics.median(entry.seconds)
            floor = floors.get(book)
            same = entry.digests == times["scalar"].digests and len(entry.digests) == 1
            lines.append(f"| {book} | {path} | {median:.3f} | {median / reference:.2f}× | "
                         + (f"{median / floor:.2f}× | " if floor else "– | ") + ("yes" if same else "**no**") + " |")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="bench/paths.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", type=Path)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args(argv)
    env = dict(os.environ)
    paths = supported(Path(sys.executable), env)
    results = {xlsx.name: measure(Path(sys.executable), xlsx, paths, args.runs, env) for xlsx in args.files}
    print(table(results, {}))
    return 0 if all(len({d for t in r.values() for d in t.digests}) == 1 for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
