"""The README's polars and pandas recipes on a sheet that is not a tidy
table: a header shorter than the data, a ragged row and a missing row. They
must give the frame's shape that pl.read_excel and pd.read_excel give."""

from __future__ import annotations

import datetime
import io
from pathlib import Path

import openpyxl
import pandas as pd
import polars as pl
import pytest

import sheetmill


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


def test_polars_recipe(orders: Path) -> None:
    data = sheetmill.convert(orders, sheet="Orders", dates="iso")
    frame = pl.read_csv(data, try_parse_dates=True, infer_schema_length=None)
    frame = frame.filter(~pl.all_horizontal(pl.all().is_null()))
    excel = pl.read_excel(orders, sheet_name="Orders")
    assert frame.shape == excel.shape == (3, 5)
    assert frame["ordered"].dtype == pl.Date
    assert frame["customer"].to_list() == excel["customer"].to_list()
    assert frame[:, 3].to_list() == excel[:, 3].to_list() == [631.0700000000001, None, None]


def test_pandas_recipe(orders: Path) -> None:
    data = sheetmill.convert(orders, sheet="Orders", dates="iso")
    frame = pd.read_csv(io.BytesIO(data), parse_dates=["ordered"])
    excel = pd.read_excel(orders, sheet_name="Orders")
    assert frame.shape == excel.shape == (4, 5)
    assert list(frame.columns) == list(excel.columns)
    assert frame["customer"].tolist()[:2] == ["Ann", "Bob"]
    assert pd.isna(frame.iloc[2]).all() and pd.isna(excel.iloc[2]).all()


def test_the_compact_form_is_what_the_readers_refused(orders: Path) -> None:
    # The reason for the rectangle: on the compact form polars refuses the
    # wide row, and pandas takes the two fields past the header for an index
    # and loses the missing row.
    data = sheetmill.convert(orders, sheet="Orders", dates="iso", layout="cells")
    with pytest.raises(pl.exceptions.ComputeError):
        pl.read_csv(data, try_parse_dates=True)
    assert pd.read_csv(io.BytesIO(data), parse_dates=["ordered"]).shape != pd.read_excel(orders).shape
