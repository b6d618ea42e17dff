"""The README's DataFrame recipes, timed exactly as the README writes them,
against pl.read_excel and pd.read_excel on the same "Orders" workbook.

    .venv/bin/python bench/frames.py [--rows 200000] [--runs 3] [--keep DIR]
    .venv/bin/python bench/frames.py --arrow PATH [--runs 3]

The recipes are read from the README's "DataFrames" code block (recipes()),
which tests/test_dataframes.py runs too, so the code timed, tested and shown
is one text. The block is run as written, in a folder where book.xlsx is the
generated workbook, each recipe after the block's conversion line, the
conversion timed with it. Each figure is the median of --runs runs after a
warm-up run, all in this process; the shapes must equal read_excel's.

With --arrow, pl.DataFrame(sheetmill.read_arrow(PATH)) against
pl.read_excel(PATH) (calamine) on any workbook, and read_arrow's first pass
alone (the survey that fixes the types): each run in a fresh process, whose
peak resident memory is its getrusage maximum, the interpreter and the
imports counted alike for all three; the figures are medians.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import random
import statistics
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

README = Path(__file__).resolve().parent.parent / "README.md"
SECTION = "## DataFrames"


@dataclass(frozen=True)
class Recipes:
    """The README's block cut at its "# polars" and "# pandas" comments."""

    convert: str  # the imports and the conversion
    polars: str
    pandas: str


def recipes(readme: Path = README) -> Recipes:
    text = readme.read_text(encoding="utf-8")
    section = text[text.index(SECTION) :]
    # The CSV recipes' block: the one with the "# polars" comment.
    start = 0
    while True:
        start = section.index("```python\n", start) + len("```python\n")
        block = section[start : section.index("```", start)]
        if "\n# polars" in block:
            break
    lines = block.splitlines(keepends=True)
    polars_at = next(i for i, line in enumerate(lines) if line.startswith("# polars"))
    pandas_at = next(i for i, line in enumerate(lines) if line.startswith("# pandas"))
    return Recipes(
        convert="".join(lines[:polars_at]),
        polars="".join(lines[polars_at:pandas_at]),
        pandas="".join(lines[pandas_at:]),
    )


def run_recipe(recipes_: Recipes, which: str, folder: Path) -> Any:
    """Runs the conversion and one recipe as written, in `folder`, and
    returns the recipe's `frame`."""
    namespace: dict[str, Any] = {}
    code = recipes_.convert + getattr(recipes_, which)
    here = os.getcwd()
    os.chdir(folder)
    try:
        exec(compile(code, f"README ({which})", "exec"), namespace)
    finally:
        os.chdir(here)
    return namespace["frame"]


def orders_workbook(path: Path, rows: int, seed: int = 7) -> None:
    """A sheet "Orders" as the README's recipes expect: a header row (id,
    customer, ordered, amount, note), an order a row with its date in a date
    format, notes on some rows only."""
    import xlsxwriter

    rng = random.Random(seed)
    book = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    sheet = book.add_worksheet("Orders")
    date = book.add_format({"num_format": "yyyy-mm-dd"})
    for column, name in enumerate(("id", "customer", "ordered", "amount", "note")):
        sheet.write_string(0, column, name)
    start = dt.datetime(2024, 1, 1)
    for row in range(1, rows + 1):
        sheet.write_number(row, 0, row)
        sheet.write_string(row, 1, f"customer {rng.randrange(5000)}")
        sheet.write_datetime(row, 2, start + dt.timedelta(days=rng.randrange(900)), date)
        sheet.write_number(row, 3, round(rng.random() * 10000, 2))
        if rng.random() < 0.2:
            sheet.write_string(row, 4, rng.choice(("rush", "gift, wrapped", "call first")))
    book.close()


_ARROW_RUNS = {
    "polars: pl.DataFrame(read_arrow)": "frame = pl.DataFrame(sheetmill.read_arrow(path))",
    "read_arrow's first pass alone": "frame = sheetmill.read_arrow(path)",
    "polars: pl.read_excel": "frame = pl.read_excel(path)",
}

_ARROW_CHILD = """
import resource, sys, time
import polars as pl, sheetmill
path = sys.argv[1]
begin = time.perf_counter()
{action}
took = time.perf_counter() - begin
shape = getattr(frame, "shape", None)
print(took, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, shape)
"""


def arrow_against_read_excel(path: Path, runs: int) -> None:
    import subprocess
    import sys

    results: dict[str, tuple[float, float, str]] = {}
    for label, action in _ARROW_RUNS.items():
        times, peaks, shape = [], [], ""
        for _ in range(runs):
            out = subprocess.run(
                [sys.executable, "-c", _ARROW_CHILD.format(action=action), str(path)],
                capture_output=True, text=True, check=True,
            ).stdout.split(maxsplit=2)
            times.append(float(out[0]))
            peaks.append(float(out[1]))
            shape = out[2].strip()
        results[label] = (statistics.median(times), statistics.median(peaks), shape)
    print(f"{path.name}, median of {runs} runs, each in a fresh process")
    for label, (seconds, peak, shape) in results.items():
        print(f"  {label:36} {seconds:8.3f} s  peak {peak / 2**20:8.0f} MiB  shape {shape}")
    ours, excel = results["polars: pl.DataFrame(read_arrow)"], results["polars: pl.read_excel"]
    survey = results["read_arrow's first pass alone"]
    print(f"  read_arrow {excel[0] / ours[0]:.1f}x faster than pl.read_excel, peak memory {ours[1] / excel[1]:.2f}x;"
          f" the first pass {survey[0] / ours[0]:.2f} of read_arrow's time")


def median_time(action: Any, runs: int) -> tuple[float, Any]:
    result = action()  # warm-up
    times = []
    for _ in range(runs):
        begin = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - begin)
    return statistics.median(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="write the workbook here (and reuse it when present)")
    parser.add_argument("--arrow", type=Path, help="time read_arrow against pl.read_excel on this workbook")
    args = parser.parse_args()
    if args.arrow is not None:
        arrow_against_read_excel(args.arrow, args.runs)
        return

    import pandas as pd
    import polars as pl

    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        book = folder / "book.xlsx"
        if not book.exists():
            orders_workbook(book, args.rows)
        text = recipes()
        try:
            import python_calamine  # noqa: F401
        except ImportError:
            engine = "openpyxl"  # pd.read_excel's own default; calamine is far faster
        else:
            engine = "calamine"
        rows = [
            ("polars: README recipe", lambda: run_recipe(text, "polars", folder)),
            ("polars: pl.read_excel", lambda: pl.read_excel(book, sheet_name="Orders")),
            ("pandas: README recipe", lambda: run_recipe(text, "pandas", folder)),
            (f"pandas: pd.read_excel ({engine})", lambda: pd.read_excel(book, sheet_name="Orders", engine=engine)),
        ]
        results = {label: median_time(action, args.runs) for label, action in rows}
        print(f"{args.rows:,} rows, median of {args.runs} runs after a warm-up")
        for label, (seconds, frame) in results.items():
            print(f"  {label:36} {seconds:8.3f} s  shape {frame.shape}")
        for tool in ("polars", "pandas"):
            recipe, excel = (results[label] for label in results if label.startswith(tool))
            same = recipe[1].shape == excel[1].shape
            print(f"  {tool}: recipe {excel[0] / recipe[0]:.1f}x faster than read_excel; shapes "
                  + ("equal" if same else "DIFFER"))


if __name__ == "__main__":
    main()
