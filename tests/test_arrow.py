"""read_arrow: typed sheets beside the schema and values they must give,
taken by every Arrow consumer as they are, and compared with pl.read_excel
where the two choose the same types."""

from __future__ import annotations

import datetime as dt
import gc
import io
from collections.abc import Callable
from typing import Any

import duckdb
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
import xlsxwriter

import sheetmill
from workbooks import sheet_xml, workbook_bytes

Writer = Callable[[Any, Any], None]


def book(write: Writer) -> bytes:
    buffer = io.BytesIO()
    workbook = xlsxwriter.Workbook(buffer)
    write(workbook, workbook.add_worksheet())
    workbook.close()
    return buffer.getvalue()


def _integers(wb: Any, ws: Any) -> None:
    ws.write_row(0, 0, ["n", "big", "frac", "wide"])
    ws.write_row(1, 0, [1, 2**53, 1, 2**53 + 2])
    ws.write_row(2, 0, [-7, -(2**53), 2.5, 1])


def _kinds(wb: Any, ws: Any) -> None:
    day = wb.add_format({"num_format": "yyyy-mm-dd"})
    stamp = wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
    clock = wb.add_format({"num_format": "hh:mm:ss"})
    ws.write_row(0, 0, ["flag", "day", "partial", "stamp", "clock", "code"])
    ws.write_boolean(1, 0, True)
    ws.write_datetime(1, 1, dt.date(2024, 2, 29), day)
    ws.write_datetime(1, 2, dt.date(1999, 12, 31), day)
    ws.write_datetime(1, 3, dt.datetime(2024, 1, 2, 3, 4, 5, 678000), stamp)
    ws.write_datetime(1, 4, dt.time(12, 30), clock)
    ws.write_string(1, 5, "02134")
    ws.write_boolean(2, 0, False)
    ws.write_datetime(2, 1, dt.date(1900, 1, 1), day)
    ws.write_datetime(2, 2, dt.datetime(2000, 1, 1, 6), day)
    ws.write_datetime(2, 3, dt.datetime(1970, 1, 1), stamp)
    ws.write_number(2, 4, 1.25, clock)
    ws.write_string(2, 5, "1e5")


def _mixed(wb: Any, ws: Any) -> None:
    day = wb.add_format({"num_format": "yyyy-mm-dd"})
    ws.write_row(0, 0, ["mixed", "empty", "errors", "text"])
    ws.write_number(1, 0, 1.5)
    ws.write_string(2, 0, 'say "hi", then\nleave')
    ws.write_boolean(3, 0, True)
    ws.write_datetime(4, 0, dt.date(2024, 1, 2), day)
    ws.write_formula(1, 2, "=1/0", None, "#DIV/0!")
    ws.write_formula(2, 2, "=NA()", None, "#N/A")
    ws.write_formula(3, 3, '="a"&"b"', None, "ab")
    ws.write_string(4, 3, "x_x000D_y &amp;")


def _header(wb: Any, ws: Any) -> None:
    ws.write_row(2, 0, ["a", "b", "a", None, "a_1", "a"])
    ws.write_row(3, 0, [1, 2, 3, 4, 5, 6])
    ws.write_row(5, 0, [7, 8, 9, 10, 11, 12])


def _stray(wb: Any, ws: Any) -> None:
    ws.write_row(0, 0, ["a", "b", "c"])
    ws.write_row(1, 0, [1, 2, 3])
    ws.write_number(1, 16383, 99)


D = dt.date
T = dt.datetime
MS = dt.timedelta(milliseconds=1)

# (case, writer, read_arrow options, expected types, expected columns)
CASES: list[tuple[str, Writer, dict[str, Any], dict[str, str], dict[str, list[Any]]]] = [
    (
        "integers and floats",
        _integers,
        {},
        {"n": "int64", "big": "int64", "frac": "float64", "wide": "float64"},
        {"n": [1, -7], "big": [2**53, -(2**53)], "frac": [1.0, 2.5], "wide": [float(2**53 + 2), 1.0]},
    ),
    (
        "booleans, dates, timestamps, durations, text that looks like numbers",
        _kinds,
        {},
        {
            "flag": "bool",
            "day": "date32",
            "partial": "timestamp[ms]",
            "stamp": "timestamp[ms]",
            "clock": "duration[ms]",
            "code": "string",
        },
        {
            "flag": [True, False],
            "day": [D(2024, 2, 29), D(1900, 1, 1)],
            "partial": [T(1999, 12, 31), T(2000, 1, 1, 6)],
            "stamp": [T(2024, 1, 2, 3, 4, 5, 678000), T(1970, 1, 1)],
            "clock": [dt.timedelta(hours=12, minutes=30), dt.timedelta(days=1, hours=6)],
            "code": ["02134", "1e5"],
        },
    ),
    (
        "dates as serial numbers",
        _kinds,
        {"dates": "serial", "columns": "B,D"},
        {"day": "int64", "stamp": "float64"},
        {"day": [45351, 1], "stamp": [pytest.approx(45293.12853794), 25569.0]},
    ),
    (
        "mixed kinds as the CSV writes them, empty and error columns",
        _mixed,
        {},
        {"mixed": "string", "empty": "string", "errors": "string", "text": "string"},
        {
            "mixed": ["1.5", 'say "hi", then\nleave', "TRUE", "2024-01-02"],
            "empty": [None, None, None, None],
            "errors": [None, None, None, None],
            "text": [None, None, "ab", "x_x000D_y &amp;"],
        },
    ),
    (
        "a header after blank rows, repeated and empty names, a blank row kept",
        _header,
        {},
        {"a": "int64", "b": "int64", "a_1": "int64", "__UNNAMED__3": "int64", "a_1_1": "int64", "a_2": "int64"},
        {
            "a": [1, None, 7],
            "b": [2, None, 8],
            "a_1": [3, None, 9],
            "__UNNAMED__3": [4, None, 10],
            "a_1_1": [5, None, 11],
            "a_2": [6, None, 12],
        },
    ),
    (
        "no header: letters, every row from the first",
        _header,
        {"header": False, "columns": ["A", 1]},
        {"A": "string", "B": "string"},
        {"A": [None, None, "a", "1", None, "7"], "B": [None, None, "b", "2", None, "8"]},
    ),
    (
        "selection by names and letters, a range; skip_rows and n_rows",
        _header,
        {"columns": "F,b,C:D", "skip_rows": 3, "n_rows": 2},
        {"6": "int64", "2": "int64", "3": "int64", "4": "int64"},
        {"6": [None, 12], "2": [None, 8], "3": [None, 9], "4": [None, 10]},
    ),
    (
        "a stray cell at XFD not selected",
        _stray,
        {"columns": "A:C"},
        {"a": "int64", "b": "int64", "c": "int64"},
        {"a": [1], "b": [2], "c": [3]},
    ),
]


def _pylist(table: pa.Table) -> dict[str, list[Any]]:
    return {name: table.column(name).to_pylist() for name in table.column_names}


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_typed_sheets(case: tuple[str, Writer, dict[str, Any], dict[str, str], dict[str, list[Any]]]) -> None:
    _, write, options, types, columns = case
    data = book(write)
    table = sheetmill.read_arrow(data, batch_rows=1, **options)
    assert table.types == types
    taken = pa.table(table)
    assert [str(field.type) for field in taken.schema] == [
        {"string": "large_string", "date32": "date32[day]", "float64": "double"}.get(kind, kind) for kind in types.values()
    ]
    assert _pylist(taken) == columns
    # Every consumer, each on a stream of its own: the same rows.
    reader = pa.RecordBatchReader.from_stream(table)
    assert _pylist(reader.read_all()) == columns
    assert pl.DataFrame(table).to_dict(as_series=False) == columns
    assert pd.DataFrame.from_arrow(table).shape == (len(next(iter(columns.values()))), len(columns))
    frame = table
    rows = duckdb.sql("from frame").fetchall()
    assert [dict(zip(columns, row)) for row in rows] == [dict(zip(columns, values)) for values in zip(*columns.values())]


def test_the_stray_column_when_taken() -> None:
    table = sheetmill.read_arrow(book(_stray), header=False, n_rows=2)
    assert len(table.column_names) == 16384
    assert table.column_names[-1] == "XFD"


def test_batches_of_the_given_rows_and_a_stream_dropped_part_way() -> None:
    rows = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}" t="inlineStr"><is><t>t{r}</t></is></c></row>' for r in range(1, 5001))
    data = workbook_bytes(sheet_xml(rows))
    table = sheetmill.read_arrow(data, header=False, batch_rows=1000)
    reader = pa.RecordBatchReader.from_stream(table)
    batches = list(reader)
    assert [batch.num_rows for batch in batches] == [1000] * 5
    assert pa.Table.from_batches(batches).column("A").to_pylist() == list(range(1, 5001))
    # Taken one batch, then dropped: the scan stops and its thread is joined.
    for _ in range(3):
        part = pa.RecordBatchReader.from_stream(sheetmill.read_arrow(data, header=False, batch_rows=7))
        assert part.read_next_batch().num_rows == 7
        del part
        gc.collect()
    capsule = table.__arrow_c_stream__()
    del capsule


@pytest.mark.parametrize(
    ("rows", "message"),
    [
        ('<row r="3"><c r="A3"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>', "rows out of order"),
        ('<row r="2"><c r="A2"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>', "rows out of order"),
    ],
)
def test_rows_out_of_order_are_refused(rows: str, message: str) -> None:
    data = workbook_bytes(sheet_xml(rows))
    with pytest.raises(sheetmill.WorkbookError, match=message):
        sheetmill.read_arrow(data)


def test_rows_without_numbers_follow_the_previous_one() -> None:
    rows = '<row r="2"><c><v>1</v></c></row><row><c><v>2</v></c></row><row r="5"><c><v>3</v></c></row>'
    table = sheetmill.read_arrow(workbook_bytes(sheet_xml(rows)), header=False)
    assert pa.table(table).column("A").to_pylist() == [None, 1, 2, None, 3]


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"columns": "nothing here"}, ValueError),
        ({"columns": "C:A"}, ValueError),
        ({"columns": [True]}, TypeError),
        ({"columns": 3}, TypeError),
        ({"header": 1}, TypeError),
        ({"skip_rows": -1}, ValueError),
        ({"n_rows": -1}, ValueError),
        ({"batch_rows": 0}, ValueError),
        ({"dates": "text"}, ValueError),
        ({"values": "shown"}, ValueError),
    ],
)
def test_options_are_checked(options: dict[str, Any], error: type[Exception]) -> None:
    with pytest.raises(error):
        sheetmill.read_arrow(book(_integers), **options)


def test_workbook_read_arrow_outlives_the_workbook() -> None:
    with sheetmill.open(io.BytesIO(book(_integers))) as workbook:
        table = workbook.read_arrow(sheet=0, columns="A")
    assert pa.table(table).column("n").to_pylist() == [1, -7]


def test_formatted_values_are_text() -> None:
    def write(wb: Any, ws: Any) -> None:
        money = wb.add_format({"num_format": "#,##0.00"})
        ws.write_row(0, 0, ["price"])
        ws.write_number(1, 0, 1234.5, money)

    table = sheetmill.read_arrow(book(write), values="formatted")
    assert pa.table(table).column("price").to_pylist() == ["1,234.50"]


def test_same_frame_as_read_excel_where_types_agree() -> None:
    def write(wb: Any, ws: Any) -> None:
        day = wb.add_format({"num_format": "yyyy-mm-dd"})
        ws.write_row(0, 0, ["id", "price", "ok", "name", "when"])
        for r in range(1, 200):
            ws.write_row(r, 0, [r, r / 4, r % 3 == 0, f"name {r}"])
            ws.write_datetime(r, 4, dt.date(2020, 1, 1) + dt.timedelta(days=r), day)

    data = book(write)
    ours = pl.DataFrame(sheetmill.read_arrow(data))
    theirs = pl.read_excel(data)
    assert ours.schema["price"] == theirs.schema["price"] == pl.Float64
    assert ours.schema["id"] == pl.Int64
    same = [name for name in ours.columns if ours.schema[name] == theirs.schema[name]]
    assert {"price", "ok", "name", "when"} <= set(same)
    assert ours.select(same).equals(theirs.select(same))
    # read_excel reads integral numbers as floats where we give int64.
    assert ours["id"].cast(pl.Float64).equals(theirs["id"])


def test_dates_the_iso_text_does_not_take_are_text_as_stored() -> None:
    def write(wb: Any, ws: Any) -> None:
        day = wb.add_format({"num_format": "yyyy-mm-dd"})
        ws.write_row(0, 0, ["when"])
        ws.write_number(1, 0, 45292, day)
        ws.write_number(2, 0, -1, day)
        ws.write_number(3, 0, 3e6, day)

    table = sheetmill.read_arrow(book(write))
    assert table.types == {"when": "string"}
    assert pa.table(table).column("when").to_pylist() == ["2024-01-01", "-1", "3000000"]
    assert sheetmill.convert(book(write)).split(b"\n")[1:4] == [b"2024-01-01", b"-1", b"3000000"]
