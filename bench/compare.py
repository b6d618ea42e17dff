"""Cell-by-cell check of _sheetmill's CSV against python-calamine's values.

_sheetmill writes each cell as stored in the XML: dates stay serial numbers,
number formats are not applied, an absent row gives no line and lines are not
padded. calamine instead gives a dense grid of typed values. So both sides drop
trailing empty cells and rows left empty, and each cell compares by calamine's
type: numbers as numbers, dates as serial numbers, booleans as TRUE/FALSE,
strings exactly.

`python compare.py FILE.xlsx SHEETMILL.csv` prints the summary.
"""

from __future__ import annotations

import csv
import datetime as dt
import itertools
import math
import sys
from dataclasses import dataclass, field
from typing import Iterable, Iterator

EXCEL_EPOCH = dt.datetime(1899, 12, 30)
# Formatting a double may drop its last digits; anything closer than this is
# the same stored number.
NUMBER_REL_TOL = 1e-12
# calamine turns serials into date-times at sub-millisecond precision.
DATE_ABS_TOL = 1e-8
EXAMPLES_KEPT = 8


@dataclass
class Disagreement:
    row: int | None  # the sheet's row number as calamine has it; None: calamine has no such row
    line: int | None  # _sheetmill's CSV line; None: the CSV has no such line
    column: int  # 0-based
    sheetmill: str | None  # None: no such cell
    calamine: object

    def describe(self) -> str:
        where = f"{column_name(self.column)}{self.row}" if self.row else f"column {column_name(self.column)}"
        line = f"CSV line {self.line}" if self.line else "no CSV line"
        return f"{where} ({line}): _sheetmill {self.sheetmill!r}, calamine {self.calamine!r}"


@dataclass
class Comparison:
    cells: int = 0  # non-empty cells compared (on either side)
    rows: int = 0
    sheetmill_rows: int = 0
    calamine_rows: int = 0
    disagreements: int = 0
    examples: list[Disagreement] = field(default_factory=list)
    error: str = ""

    def record(self, found: Disagreement) -> None:
        self.disagreements += 1
        if len(self.examples) < EXAMPLES_KEPT:
            self.examples.append(found)


def column_name(index: int) -> str:
    letters = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


def serial(value) -> float:
    if isinstance(value, dt.datetime):
        return (value - EXCEL_EPOCH).total_seconds() / 86400.0
    if isinstance(value, dt.date):
        return float((value - EXCEL_EPOCH.date()).days)
    if isinstance(value, dt.time):
        return (value.hour * 3600 + value.minute * 60 + value.second + value.microsecond / 1e6) / 86400.0
    if isinstance(value, dt.timedelta):
        return value.total_seconds() / 86400.0
    raise TypeError(value)


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def cell_agrees(text: str, value) -> bool:
    if value is None or value == "":
        return text == ""
    if isinstance(value, bool):
        return text == ("TRUE" if value else "FALSE")
    if isinstance(value, (int, float)):
        number = _number(text)
        return number is not None and math.isclose(number, value, rel_tol=NUMBER_REL_TOL, abs_tol=1e-300)
    if isinstance(value, (dt.date, dt.time, dt.timedelta)):
        number = _number(text)
        return number is not None and math.isclose(number, serial(value), rel_tol=0, abs_tol=DATE_ABS_TOL)
    return text == str(value)


def _trimmed(cells: list) -> list:
    end = len(cells)
    while end and (cells[end - 1] is None or cells[end - 1] == ""):
        end -= 1
    return cells[:end] if end != len(cells) else cells


def _nonempty(numbered: Iterable[tuple[int, list]]) -> Iterator[tuple[int, list]]:
    for number, cells in numbered:
        cells = _trimmed(cells)
        if cells:
            yield number, cells


def compare_rows(sheetmill_rows: Iterable[list[str]], calamine_rows: Iterable[list]) -> Comparison:
    """Both inputs are sequences of rows; calamine's must start at A1."""
    result = Comparison()
    ours = _nonempty(enumerate(sheetmill_rows, start=1))
    theirs = _nonempty(enumerate(calamine_rows, start=1))
    for mine, other in itertools.zip_longest(ours, theirs):
        result.rows += 1
        if mine is not None:
            result.sheetmill_rows += 1
        if other is not None:
            result.calamine_rows += 1
        texts = mine[1] if mine is not None else []
        values = other[1] if other is not None else []
        row = other[0] if other is not None else None
        line = mine[0] if mine is not None else None
        for column in range(max(len(texts), len(values))):
            text = texts[column] if column < len(texts) else None
            value = values[column] if column < len(values) else None
            if (text is None or text == "") and (value is None or value == ""):
                continue
            result.cells += 1
            if text is None or not cell_agrees(text, value):
                result.record(Disagreement(row, line, column, text, value))
    return result


def compare_file(xlsx: str, sheetmill_csv: str) -> Comparison:
    try:
        from python_calamine import CalamineWorkbook

        sheet = CalamineWorkbook.from_path(xlsx).get_sheet_by_index(0)
        calamine_rows = sheet.to_python(skip_empty_area=False)
        # surrogateescape: bytes that are not UTF-8 must show up as a
        # disagreement, not stop the check.
        with open(sheetmill_csv, newline="", encoding="utf-8", errors="surrogateescape") as handle:
            return compare_rows(csv.reader(handle), calamine_rows)
    except Exception as error:  # the benchmark reports it and goes on
        return Comparison(error=f"{type(error).__name__}: {error}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: compare.py FILE.xlsx SHEETMILL.csv")
    outcome = compare_file(sys.argv[1], sys.argv[2])
    print(f"{outcome.cells} cells in {outcome.rows} rows, {outcome.disagreements} disagreements {outcome.error}")
    for example in outcome.examples:
        print("  " + example.describe())
