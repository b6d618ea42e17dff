"""The benchmark's own pieces: its workbook writer must produce files that
another reader reads back value for value, and its cell comparison must tell
agreement from disagreement, or the benchmark's figures and checks mean
nothing."""

from __future__ import annotations

import datetime as dt
import importlib.machinery
import sys
import types
import zipfile
from pathlib import Path

import openpyxl
import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


def _load(name: str):
    # Loaded under a name of their own: tests/ has a workbooks module too.
    loader = importlib.machinery.SourceFileLoader(f"bench_{name}", str(BENCH / f"{name}.py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    sys.modules[loader.name] = module  # dataclasses look their module up there
    loader.exec_module(module)
    return module


bench_workbooks = _load("workbooks")
bench_compare = _load("compare")


def _expected(value):
    if isinstance(value, bench_workbooks.Formula):
        return value.value
    if isinstance(value, dt.date) and not isinstance(value, dt.datetime):
        return dt.datetime.combine(value, dt.time())
    return value


@pytest.mark.parametrize("layout", ["MIXED_20", "MIXED_10", "TEXT_10"])
def test_own_writer_reads_back_exactly_with_openpyxl(tmp_path, layout):
    columns = getattr(bench_workbooks, layout)
    path = tmp_path / "book.xlsx"
    bench_workbooks.write_own(path, columns, 300, seed=7)

    book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    got = [list(row) for row in book.worksheets[0].iter_rows(values_only=True)]
    book.close()
    want = [[_expected(v) for v in row] for row in bench_workbooks.rows(columns, 300, seed=7)]

    assert len(got) == len(want) == 301
    for r, (got_row, want_row) in enumerate(zip(got, want), start=1):
        assert got_row == want_row, f"row {r}"
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None
        assert archive.getinfo("xl/worksheets/sheet1.xml").compress_type == zipfile.ZIP_DEFLATED


def test_same_seed_same_rows_and_subset_is_a_prefix():
    full = list(bench_workbooks.rows(bench_workbooks.MIXED_20, 200, seed=3))
    subset = list(bench_workbooks.rows(bench_workbooks.MIXED_20, 50, seed=3))
    assert subset == full[:51]
    texts = [v for row in full[1:] for v in row if isinstance(v, str)]
    assert any("&" in t and '"' in t and "," in t and not t.isascii() for t in texts)


D = dt.date(2024, 1, 2)  # serial 45293


@pytest.mark.parametrize(
    "sheetmill, calamine, disagreements",
    [
        # numbers as numbers, whatever the formatting on either side
        ([["1", "2.5", "1E-3", "-0"]], [[1.0, 2.5, 0.001, 0.0]], 0),
        ([["0.30000000000000004"]], [[0.3]], 0),
        ([["0.3001"]], [[0.3]], 1),
        # dates as serial numbers, booleans as TRUE/FALSE, strings exactly
        ([["45293", "45293.5", "TRUE", "FALSE"]], [[D, dt.datetime(2024, 1, 2, 12), True, False]], 0),
        ([["45294", "1", "true"]], [[D, True, True]], 3),
        ([['a,"b"', "Zürich"]], [['a,"b"', "Zürich"]], 0),
        ([["a "]], [["a"]], 1),
        # trailing empties and wholly empty rows are not cells
        ([["x"], ["y", "", ""]], [["x", "", ""], ["", "", ""], ["y", "", ""]], 0),
        # a missing cell, an extra cell, a missing line
        ([["x"]], [["x", 5.0]], 1),
        ([["x", "5"]], [["x"]], 1),
        ([["x"]], [["x"], ["y", "z"]], 2),
    ],
)
def test_comparison_counts_only_real_disagreements(sheetmill, calamine, disagreements):
    outcome = bench_compare.compare_rows(sheetmill, calamine)
    assert outcome.disagreements == disagreements, [e.describe() for e in outcome.examples]
    assert not outcome.error
