"""The README's polars and pandas recipes on a sheet that is not a tidy
table: a header shorter than the data, a ragged row, a missing row and a
column with neither a name nor a value. They must give the frame's shape
that pl.read_excel and pd.read_excel give. The recipes are run as the README
writes them, read from it as bench/frames.py reads them to time them."""

from __future__ import annotations

import datetime
import importlib.machinery
import io
import sys
import types
from pathlib import Path
from typing import Any

import openpyxl
import pandas as pd
import polars as pl
import pytest

import sheetmill

BENCH = Path(__file__).resolve().parent.parent / "bench"


def _frames() -> Any:
    loader = importlib.machinery.SourceFileLoader("bench_frames", str(BENCH / "frames.py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    sys.modules[loader.name] = module  # dataclasses look their module up there
    loader.exec_module(module)
    return module


frames = _frames()
RECIPES = frames.recipes()


@pytest.fixture
def orders(tmp_path: Path) -> Path:
    book = openpyxl.Workbook()
    sheet = book.active
    assert sheet is not None
    sheet.title = "Orders"
    sheet.append(["id", "customer", "ordered"])  # the header: three names
    sheet.append([1, "Ann", datetime.date(2026, 1, 5), 631.0700000000001, "rush"])  # wider than the header
    sheet.append([2, "Bob"])  # ragged: no date
    # Row 4 is missing from the XML: openpyxl writes no element for it.
    sheet.cell(row=5, column=1, value=4)
    sheet.cell(row=5, column=2, value="Dee, Ltd")
    sheet.cell(row=5, column=3, value=datetime.date(2026, 2, 1))
    path = tmp_path / "book.xlsx"
    book.save(path)
    return path


def test_the_recipes_are_the_readmes() -> None:
    assert 'sheetmill.convert("book.xlsx", sheet="Orders")' in RECIPES.convert
    assert "pl.read_csv(" in RECIPES.polars and "infer_schema_length=None" not in RECIPES.polars
    assert "pd.read_csv(" in RECIPES.pandas


def test_polars_recipe(orders: Path) -> None:
    frame = frames.run_recipe(RECIPES, "polars", orders.parent)
    excel = pl.read_excel(orders, sheet_name="Orders")
    assert frame.shape == excel.shape == (3, 5)
    assert frame["ordered"].dtype == pl.Date
    assert frame["customer"].to_list() == excel["customer"].to_list()
    assert frame[:, 3].to_list() == excel[:, 3].to_list() == [631.0700000000001, None, None]


def test_pandas_recipe(orders: Path) -> None:
    frame = frames.run_recipe(RECIPES, "pandas", orders.parent)
    excel = pd.read_excel(orders, sheet_name="Orders")
    assert frame.shape == excel.shape == (4, 5)
    assert list(frame.columns) == list(excel.columns)
    assert frame["customer"].tolist()[:2] == ["Ann", "Bob"]
    assert pd.isna(frame.iloc[2]).all() and pd.isna(excel.iloc[2]).all()


# Sheets "Orders" whose columns read_excel does not all keep: (label, cells by
# (row, column)). A column with neither a header nor any value is dropped by
# pl.read_excel, kept (as nulls) by pd.read_excel.
UNNAMED: list[tuple[str, dict[tuple[int, int], object]]] = [
    ("a row longer than the header, an empty column", {
        (1, 1): "id", (1, 2): "customer", (1, 3): "ordered",
        (2, 1): 1, (2, 2): "Ann", (2, 3): datetime.date(2026, 1, 5), (2, 5): "rush", (3, 1): 2,
    }),
    ("an empty column inside the header", {(1, 1): "id", (1, 3): "ordered", (2, 1): 1, (2, 3): 3, (3, 1): 2}),
    ("two empty columns, one named", {
        (1, 1): "id", (1, 2): "x", (1, 4): "z", (2, 1): 1, (2, 2): 2, (2, 6): 7, (3, 7): "late",
    }),
]


@pytest.mark.parametrize("cells", [cells for _, cells in UNNAMED], ids=[label for label, _ in UNNAMED])
def test_recipes_keep_the_columns_read_excel_keeps(tmp_path: Path, cells: dict[tuple[int, int], object]) -> None:
    book = openpyxl.Workbook()
    sheet = book.active
    assert sheet is not None
    sheet.title = "Orders"
    for (row, column), value in cells.items():
        sheet.cell(row=row, column=column, value=value)
    path = tmp_path / "book.xlsx"
    book.save(path)
    assert frames.run_recipe(RECIPES, "polars", tmp_path).shape == pl.read_excel(path, sheet_name="Orders").shape
    # The pandas recipe parses "ordered", which not every sheet here has.
    data = sheetmill.convert(path, sheet="Orders")
    assert pd.read_csv(io.BytesIO(data)).shape == pd.read_excel(path, sheet_name="Orders").shape


def test_the_compact_form_is_what_the_readers_refused(orders: Path) -> None:
    # The reason for the rectangle: on the compact form polars refuses the
    # wide row, and pandas takes the two fields past the header for an index
    # and loses the missing row.
    data = sheetmill.convert(orders, sheet="Orders", layout="cells")
    with pytest.raises(pl.exceptions.ComputeError):
        pl.read_csv(data, try_parse_dates=True)
    assert pd.read_csv(io.BytesIO(data), parse_dates=["ordered"]).shape != pd.read_excel(orders).shape
