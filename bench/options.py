"""What the CSV options cost: the native conversion of bench workbooks timed
in-process with each layout, dialect and number mode, and with numbers as
their formats show them (values="formatted", the styles part's codes read
beforehand), against the compact form, and optionally against another build
of the module.

    .venv/bin/python bench/options.py [--rounds N] [--build DIR] [--baseline DIR] [--only N,N] WORKBOOK...

Each round runs every configuration once on every workbook, in an order
rotated from round to round, so that load from elsewhere falls on all of
them alike; the figure is the median over the rounds, given as a ratio to the
compact form of the same build. --baseline DIR loads another build's _native
(an older commit built with cmake into DIR) in a subprocess for its compact
form, so the default path can be compared across builds. The output is a
Markdown table.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

# (label, keyword arguments of _native.convert)
CONFIGURATIONS: list[tuple[str, dict[str, object]]] = [
    ("cells, stored (compact form)", {"layout": "cells", "numbers": "stored"}),
    ("rectangle, stored (default)", {"layout": "rectangle", "numbers": "stored"}),
    ("cells, shortest", {"layout": "cells", "numbers": "shortest"}),
    ("rectangle, shortest", {"layout": "rectangle", "numbers": "shortest"}),
    ("rectangle, width measured (no dimension)", {"layout": "rectangle", "numbers": "stored", "no_dimension": True}),
    ("cells, ';' all-quoted CRLF", {"layout": "cells", "numbers": "stored", "delimiter": ";", "quoting": "all",
                                    "lineterminator": "\r\n"}),
    ("cells, formatted", {"layout": "cells", "numbers": "stored", "formatted": True}),
    ("rectangle, formatted", {"layout": "rectangle", "numbers": "stored", "formatted": True}),
]

_CHILD = """
import json, sys, time, zipfile
sys.path.insert(0, sys.argv[1])
import _native
data = open(sys.argv[2], "rb").read()
times = []
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    _native.convert(data, "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", None, False, None, None)
    times.append(time.perf_counter() - start)
print(json.dumps(times))
"""


def without_dimension(data: bytes) -> bytes:
    """The workbook with its sheet's <dimension> element renamed, so that no
    width is hinted."""
    import io
    import zipfile

    source = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            member = source.read(info.filename)
            if info.filename == "xl/worksheets/sheet1.xml":
                member = member.replace(b"<dimension ", b"<dimensioX ", 1)
            target.writestr(info.filename, member)
    return out.getvalue()


def style_formats(data: bytes) -> list[str] | None:
    """The number format code of each cell style of the workbook's styles part."""
    import io
    import zipfile

    from sheetmill._formats import format_codes

    archive = zipfile.ZipFile(io.BytesIO(data))
    if "xl/styles.xml" not in archive.namelist():
        return None
    return format_codes(archive.read("xl/styles.xml"), "xl/styles.xml", "bench")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("workbooks", nargs="+", type=Path)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--baseline", type=Path, help="a build directory holding another build's _native")
    parser.add_argument("--only", help="comma-separated configuration numbers (1-based) to run")
    parser.add_argument("--build", type=Path, help="a build directory whose _native is measured (default: the package's)")
    args = parser.parse_args()
    if args.build:
        sys.path.insert(0, str(args.build))
        import _native  # type: ignore[import-not-found]
    else:
        from sheetmill import _native

    chosen = CONFIGURATIONS
    if args.only:
        chosen = [CONFIGURATIONS[int(i) - 1] for i in args.only.split(",")]
    books = {path.name: path.read_bytes() for path in args.workbooks}
    plain = {name: without_dimension(data) for name, data in books.items()}
    formats = {name: style_formats(data) for name, data in books.items()}
    times: dict[tuple[str, str], list[float]] = {}
    for round_number in range(args.rounds):
        order = chosen[round_number % len(chosen):] + chosen[: round_number % len(chosen)]
        for name in books:
            for label, options in order:
                chosen_options = {k: v for k, v in options.items() if k not in ("no_dimension", "formatted")}
                kwargs: dict[str, object] = {"options": _native.Options(**chosen_options)}
                if options.get("formatted"):
                    kwargs["formats"] = formats[name]
                data = plain[name] if options.get("no_dimension") else books[name]
                start = time.perf_counter()
                _native.convert(data, "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", None, False, None, None,
                                **kwargs)  # type: ignore[arg-type]
                times.setdefault((name, label), []).append(time.perf_counter() - start)
    baseline: dict[str, float] = {}
    if args.baseline:
        for name, path in zip(books, args.workbooks):
            done = subprocess.run([sys.executable, "-c", _CHILD, str(args.baseline), str(path), str(args.rounds)],
                                  capture_output=True, text=True, check=True)
            baseline[name] = statistics.median(json.loads(done.stdout))
    print("| workbook | configuration | median s | ÷ compact form |" + (" ÷ baseline build's compact form |"
                                                                    if baseline else ""))
    print("| --- | --- | ---: | ---: |" + (" ---: |" if baseline else ""))
    for name in books:
        compact = statistics.median(times[(name, chosen[0][0])])
        if baseline:
            print(f"| {name} | baseline build, compact form | {baseline[name]:.3f} | | 1.00 |")
        for label, _ in chosen:
            median = statistics.median(times[(name, label)])
            extra = f" {median / baseline[name]:.3f} |" if baseline else ""
            print(f"| {name} | {label} | {median:.3f} | {median / compact:.3f} |{extra}")


if __name__ == "__main__":
    main()
