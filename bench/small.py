"""Per-call cost on small workbooks: _sheetmill.convert, sheetmill.convert and
python-calamine with csv.writer over the same few hundred XlsxWriter
workbooks (a few cells to a few hundred rows), each read from its file, and
over samples/sample.xlsx, all in one process.

    .venv/bin/python bench/small.py [--count 300] [--rounds 7] [--distinct] [--profile]

Each round converts every workbook once with each tool, the tools taking
turns workbook by workbook so that a busy moment of a shared machine falls
on all of them alike; the figure is the median over rounds of the mean time
per workbook. The sample is timed the same way on its own, converted as many
times per round as there are workbooks. --distinct names each workbook's
sheet differently, so that the package reads every workbook's metadata
afresh. --profile prints cProfile's split of sheetmill.convert instead.
python-calamine is optional (pip install python-calamine)."""

from __future__ import annotations

import argparse
import csv
import datetime as dt
import io
import os
import random
import statistics
import tempfile
import time
from collections.abc import Callable

import xlsxwriter


def workbook(rows: int, columns: int, seed: int, name: str = "Data") -> bytes:
    rng = random.Random(seed)
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet(name)
    date = book.add_format({"num_format": "yyyy-mm-dd"})
    for row in range(rows):
        for column in range(columns):
            kind = (row + column) % 4
            if kind == 0:
                sheet.write_number(row, column, rng.random() * 1000)
            elif kind == 1:
                sheet.write_string(row, column, f"text {rng.randrange(50)}")
            elif kind == 2:
                sheet.write_datetime(row, column, dt.datetime(2026, 1, 1) + dt.timedelta(days=rng.randrange(400)), date)
            else:
                sheet.write_number(row, column, rng.randrange(1000))
    book.close()
    return out.getvalue()


def corpus(count: int, folder: str, distinct: bool = False) -> list[str]:
    rng = random.Random(20)
    books = []
    for index in range(count):
        # A few cells up to a few hundred rows, small ones more often.
        rows = rng.randrange(1, 30) if index % 5 else rng.randrange(30, 300)
        path = os.path.join(folder, f"{index}.xlsx")
        with open(path, "wb") as out:
            out.write(workbook(rows, rng.randrange(1, 9), index, f"Data {index}" if distinct else "Data"))
        books.append(path)
    return books


def calamine_csv(path: str) -> bytes:
    from python_calamine import CalamineWorkbook

    rows = CalamineWorkbook.from_path(path).get_sheet_by_index(0).to_python()
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    return out.getvalue().encode()


def tools() -> dict[str, Callable[[str], object]]:
    import _sheetmill

    import sheetmill

    chosen: dict[str, Callable[[str], object]] = {
        "_sheetmill.convert": _sheetmill.convert,
        "sheetmill.convert": sheetmill.convert,
        '  dates="serial"': lambda path: sheetmill.convert(path, dates="serial"),
        '  dates="iso"': lambda path: sheetmill.convert(path, dates="iso"),
        # What _sheetmill writes: rows as they stand, numbers as stored.
        "  layout=cells, stored, serial": lambda path: sheetmill.convert(
            path, layout="cells", numbers="stored", dates="serial"
        ),
    }
    try:
        import python_calamine  # noqa: F401
    except ImportError:
        print("python-calamine is not installed: left out")
    else:
        chosen["calamine + csv.writer"] = calamine_csv
    return chosen


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument(
        "--distinct",
        action="store_true",
        help="name each workbook's sheet differently, so that no two workbooks' metadata parts are alike and "
        "the package reads every one afresh rather than reusing the outline of one it has read",
    )
    parser.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                        help="cpu: the process's CPU time, steadier on a busy machine (threads' time included)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        books = corpus(args.count, folder, args.distinct)
        measure(args, books, f"{len(books)} XlsxWriter workbooks")
        if not args.profile:
            measure(args, [SAMPLE] * len(books), "samples/sample.xlsx")


SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "sample.xlsx")


def measure(args: argparse.Namespace, books: list[str], title: str) -> None:
    chosen = tools()
    if args.profile:
        import cProfile
        import pstats

        import sheetmill

        profile = cProfile.Profile()
        profile.enable()
        for _ in range(args.rounds):
            for data in books:
                sheetmill.convert(data)
        profile.disable()
        pstats.Stats(profile).sort_stats("cumulative").print_stats(40)
        return
    for convert in chosen.values():
        for data in books:
            convert(data)
    clock = time.perf_counter if args.clock == "wall" else time.process_time
    means: dict[str, list[float]] = {name: [] for name in chosen}
    for _ in range(args.rounds):
        spent = dict.fromkeys(chosen, 0.0)
        for data in books:
            for name, convert in chosen.items():
                start = clock()
                convert(data)
                spent[name] += clock() - start
        for name in chosen:
            means[name].append(spent[name] / len(books))
    base = statistics.median(means["_sheetmill.convert"])
    print(f"{title}: {args.rounds} rounds, {args.clock} time, median of the mean per workbook")
    calamine = statistics.median(means["calamine + csv.writer"]) if "calamine + csv.writer" in means else None
    for name, values in means.items():
        median = statistics.median(values)
        against = "" if calamine is None else f"  {median / calamine:5.2f}x calamine"
        print(f"  {name:24} {median * 1e6:8.1f} us  {median / base:5.2f}x _sheetmill{against}")


if __name__ == "__main__":
    main()
