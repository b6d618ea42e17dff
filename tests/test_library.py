"""sheetmill.convert, convert_to and sheets end to end: sources, sheet
choice, ISO dates checked against openpyxl, the output cap and errors."""

from __future__ import annotations

import datetime
import io
import os
import stat
import subprocess
import sys
import zipfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import openpyxl
import pytest
import xlsxwriter

import _sheetmill
import sheetmill
from packages import Package, one_cell, rels_xml, standard, styles_xml, workbook_xml
from workbooks import sheet_xml, workbook_bytes

# Sheets in tab order: a chartsheet between worksheets, one hidden.
TABS = [("Alpha", "worksheet"), ("Chart", "chartsheet"), ("beta", "worksheet"), ("Hidden", "worksheet")]


def cell_of(name: str) -> bytes:
    """The CSV of a sheet from packages.standard: its name in A1."""
    return name.encode() + b"\n"


@pytest.fixture
def tabs() -> bytes:
    package = standard(TABS)
    package.parts["xl/workbook.xml"] = workbook_xml(
        [("Alpha", "rId1"), ("Chart", "rId2"), ("beta", "rId3"), ("Hidden", "rId4", "hidden")]
    )
    return package.archive()


@pytest.mark.parametrize(
    ("sheet", "expected"),
    [
        (None, "Alpha"),
        (0, "Alpha"),
        (2, "beta"),
        (-1, "Hidden"),
        (-4, "Alpha"),
        ("beta", "beta"),
        ("BETA", "beta"),  # names compare without case when no name is exact
        ("hidden", "Hidden"),
    ],
)
def test_sheet_choice(tabs: bytes, sheet: int | str | None, expected: str) -> None:
    assert sheetmill.convert(io.BytesIO(tabs), sheet=sheet) == cell_of(expected)


@pytest.mark.parametrize(
    ("sheet", "error", "message"),
    [
        (1, ValueError, "workbook: sheet 'Chart' is a chartsheet, not a worksheet; the workbook has 'Alpha', "
         "'Chart' (chartsheet), 'beta', 'Hidden'"),
        ("Chart", ValueError, "workbook: sheet 'Chart' is a chartsheet"),
        ("Gamma", ValueError, "workbook: no sheet named 'Gamma'; the workbook has 'Alpha'"),
        (4, ValueError, "workbook: no sheet at position 4"),
        (-5, ValueError, "workbook: no sheet at position -5"),
        ("1", ValueError, "workbook: no sheet named '1'"),  # a str is a name, never a position
        (True, TypeError, "sheet must be None, an int or a str, not bool"),
        (1.0, TypeError, "sheet must be None, an int or a str, not float"),
    ],
)
def test_sheet_choice_errors(tabs: bytes, sheet: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error) as caught:
        sheetmill.convert(io.BytesIO(tabs), sheet=sheet)
    assert str(caught.value).startswith(message)


def test_exact_name_before_case() -> None:
    package = standard([("a", "worksheet"), ("A", "worksheet")])
    archive = package.archive()
    assert sheetmill.convert(io.BytesIO(archive), sheet="A") == cell_of("A")
    assert sheetmill.convert(io.BytesIO(archive), sheet="a") == cell_of("a")


def test_first_worksheet_after_a_chartsheet() -> None:
    archive = standard([("Chart", "chartsheet"), ("Data", "worksheet")]).archive()
    assert sheetmill.convert(io.BytesIO(archive)) == cell_of("Data")


def test_no_worksheet() -> None:
    archive = standard([("Chart", "chartsheet")]).archive()
    with pytest.raises(ValueError, match=r"^workbook: no worksheet; the workbook has 'Chart' \(chartsheet\)$"):
        sheetmill.convert(io.BytesIO(archive))


def test_sheets_lists_tabs(tabs: bytes) -> None:
    assert sheetmill.sheets(io.BytesIO(tabs)) == [
        sheetmill.Sheet("Alpha", 0, "worksheet", "visible", "xl/worksheets/sheet1.xml"),
        sheetmill.Sheet("Chart", 1, "chartsheet", "visible", "xl/chartsheets/sheet2.xml"),
        sheetmill.Sheet("beta", 2, "worksheet", "visible", "xl/worksheets/sheet3.xml"),
        sheetmill.Sheet("Hidden", 3, "worksheet", "hidden", "xl/worksheets/sheet4.xml"),
    ]


def test_reordered_tabs_and_a_workbook_outside_xl() -> None:
    package = standard([("A", "worksheet"), ("B", "worksheet")])
    package.parts["xl/workbook.xml"] = workbook_xml([("B", "rId2"), ("A", "rId1")])
    assert sheetmill.convert(io.BytesIO(package.archive())) == cell_of("B")
    elsewhere = Package(
        {
            "_rels/.rels": rels_xml([("rId1", "officeDocument", "/book/main.xml")]),
            "book/main.xml": workbook_xml([("Only", "rId7")]),
            "book/_rels/main.xml.rels": rels_xml([("rId7", "worksheet", "../tables/one.xml")]),
            "tables/one.xml": one_cell("Only"),
        }
    )
    assert sheetmill.convert(io.BytesIO(elsewhere.archive())) == cell_of("Only")


def test_without_metadata_reads_sheet1_as_sheetmill_does(tmp_path: Path) -> None:
    path = tmp_path / "bare.xlsx"
    path.write_bytes(
        zip_of({"xl/worksheets/sheet1.xml": sheet_xml('<row r="1"><c r="B1"><v>7</v></c></row>')})
    )
    assert sheetmill.convert(path) == _sheetmill.convert(path) == b",7\n"
    assert [sheet.part for sheet in sheetmill.sheets(path)] == ["xl/worksheets/sheet1.xml"]


def zip_of(members: dict[str, bytes]) -> bytes:
    return Package(dict(members)).archive()


# ---- sources ----------------------------------------------------------------


@pytest.fixture
def book(tmp_path: Path) -> Path:
    path = tmp_path / "book.xlsx"
    workbook = xlsxwriter.Workbook(str(path))
    sheet = workbook.add_worksheet("Data")
    sheet.write_row(0, 0, ["text", 1.5, True, "a,b"])
    sheet.write_datetime(1, 0, datetime.datetime(2026, 1, 5, 14, 30), workbook.add_format({"num_format": "yyyy-mm-dd hh:mm"}))
    workbook.add_worksheet("Other").write(0, 0, "other")
    workbook.close()
    return path


class Reader:
    """A file object with read() alone, as fsspec and sockets give."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def read(self, size: int = -1, /) -> bytes:
        data, self.data = self.data, b""
        return data


SOURCES: list[tuple[str, Callable[[Path], Any]]] = [
    ("str", str),
    ("bytes", lambda path: path.read_bytes()),
    ("bytearray", lambda path: bytearray(path.read_bytes())),
    ("memoryview", lambda path: memoryview(path.read_bytes())),
    ("Path", lambda path: path),
    ("BytesIO", lambda path: io.BytesIO(path.read_bytes())),
    ("open file", lambda path: open(path, "rb")),  # noqa: SIM115
    ("read() only", lambda path: Reader(path.read_bytes())),
]


@pytest.mark.parametrize(("kind", "make"), SOURCES, ids=[kind for kind, _ in SOURCES])
def test_sources_give_the_same_csv(book: Path, kind: str, make: Callable[[Path], Any]) -> None:
    source = make(book)
    try:
        assert sheetmill.convert(source, layout="cells", numbers="stored", dates="serial") == _sheetmill.convert(book)
    finally:
        if hasattr(source, "close"):
            source.close()


def test_bytesio_is_read_from_its_position_to_the_end(book: Path) -> None:
    data = book.read_bytes()
    stream = io.BytesIO(b"junk" + data)
    stream.seek(4)
    assert sheetmill.convert(stream, layout="cells", numbers="stored", dates="serial") == _sheetmill.convert(book)
    assert stream.tell() == 4
    # The buffer is released: the stream can grow again.
    stream.write(b"more")


@pytest.mark.parametrize("source", [42, None, object(), 1.5])
def test_sources_that_are_neither_path_nor_file(source: Any) -> None:
    with pytest.raises(TypeError):
        sheetmill.convert(source)


def test_serial_mode_is_byte_identical(tmp_path: Path) -> None:
    path = tmp_path / "kinds.xlsx"
    path.write_bytes(
        workbook_bytes(
            sheet_xml(
                '<row r="1"><c r="A1" s="1"><v>45292.5</v></c><c r="C1" t="s"><v>0</v></c>'
                '<c r="D1" t="b"><v>1</v></c><c r="E1" t="inlineStr"><is><t>x"y</t></is></c></row>'
                '<row r="3"><c r="B3"><v>1E+20</v></c></row>'
            ),
            b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>shared, text</t></si></sst>',
        )
    )
    compact = sheetmill.convert(path, layout="cells", numbers="stored")
    assert compact == sheetmill.convert(path, dates="serial", layout="cells", numbers="stored") == _sheetmill.convert(path)


# ---- dates ------------------------------------------------------------------


DATE_FORMATS = ["yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss", "hh:mm:ss", "d/m/yy", "mm:ss.000", "[h]:mm", "0.00", '"dd" 0']
DATE_VALUES = [
    datetime.datetime(2026, 1, 5),
    datetime.datetime(2026, 1, 5, 14, 30),
    datetime.datetime(1999, 12, 31, 23, 59, 59, 123000),
    datetime.datetime(1900, 3, 1),
    datetime.datetime(9999, 12, 31, 23, 59, 59),
]


@pytest.mark.parametrize("date1904", [False, True])
def test_iso_dates_against_openpyxl(tmp_path: Path, date1904: bool) -> None:
    path = tmp_path / "dates.xlsx"
    workbook = xlsxwriter.Workbook(str(path), {"date_1904": date1904})
    sheet = workbook.add_worksheet()
    formats = [workbook.add_format({"num_format": code}) for code in DATE_FORMATS]
    for row, value in enumerate(DATE_VALUES):
        for column, number_format in enumerate(formats):
            sheet.write_datetime(row, column, value, number_format)
    workbook.close()

    lines = sheetmill.convert(path, dates="iso").decode().splitlines()
    serials = sheetmill.convert(path).decode().splitlines()
    control = openpyxl.load_workbook(path)
    for row, (line, serial_line) in enumerate(zip(lines, serials, strict=True)):
        fields = line.split(",")
        stored = serial_line.split(",")
        for column, code in enumerate(DATE_FORMATS):
            cell = control.worksheets[0].cell(row + 1, column + 1)
            if not cell.is_date or code == "[h]:mm":
                # Numbers and elapsed time: written as stored.
                assert fields[column] == stored[column], (code, row)
                continue
            value = cell.value
            assert isinstance(value, datetime.datetime)
            if date1904 and value.year < 1904:
                assert fields[column] == stored[column] and stored[column].startswith("-"), (code, row)
                continue
            date_text, time_text = value.date().isoformat(), value.time().isoformat()[:12]
            has_time = value.time() != datetime.time()
            expected = {
                "yyyy-mm-dd": f"{date_text}T{time_text}" if has_time else date_text,
                "d/m/yy": f"{date_text}T{time_text}" if has_time else date_text,
                "yyyy-mm-dd hh:mm:ss": f"{date_text}T{time_text}",
                "hh:mm:ss": f"{date_text}T{time_text}",  # serials of 1 or more keep the date
                "mm:ss.000": f"{date_text}T{time_text}",
            }[code]
            assert fields[column] == expected, (code, row)


def _one_row_book(cells: str, number_format: str | int, date1904: bool = False) -> bytes:
    """A workbook whose cells use style 1: `number_format` (an id, or a code given id 164)."""
    custom = {164: number_format} if isinstance(number_format, str) else {}
    fmt_id = 164 if isinstance(number_format, str) else number_format
    package = standard([("S", "worksheet")], styles=styles_xml(custom, [0, fmt_id]), date1904=date1904)
    package.parts["xl/worksheets/sheet1.xml"] = sheet_xml(f'<row r="1">{cells}</row>')
    return package.archive()


# (cells of one row, number format of style 1, 1904 system, CSV with dates="iso")
ISO_ROWS = [
    ('<c r="A1" s="1"><v>60</v></c><c r="B1" s="1"><v>61</v></c><c r="C1" s="1"><v>59</v></c>', 14, False,
     b"1900-02-29,1900-03-01,1900-02-28\n"),
    ('<c r="A1" s="1"><v>0.5</v></c><c r="B1" s="1"><v>0</v></c>', 14, False, b"12:00:00,00:00:00\n"),
    ('<c r="A1" s="1"><v>0.5</v></c><c r="B1" s="1"><v>0</v></c>', 14, True, b"1904-01-01T12:00:00,1904-01-01\n"),
    ('<c r="A1" s="1"><v>0.99999999999</v></c>', 21, False, b"1900-01-01T00:00:00\n"),
    ('<c r="A1" s="1"><v>45292.000005787</v></c>', 22, False, b"2024-01-01T00:00:00.500\n"),
    # Out of range, not numbers and ISO text: as stored.
    ('<c r="A1" s="1"><v>-1</v></c><c r="B1" s="1"><v>2958466</v></c><c r="C1" s="1" t="str"><v>soon</v></c>', 14,
     False, b"-1,2958466,soon\n"),
    ('<c r="A1" s="1" t="d"><v>2026-01-05T10:00:00</v></c><c r="B1" s="1" t="b"><v>1</v></c>', 14, False,
     b"2026-01-05T10:00:00,TRUE\n"),
    # Style 0 and a style index past the table: numbers.
    ('<c r="A1"><v>46027</v></c><c r="B1" s="0"><v>46027</v></c><c r="C1" s="9"><v>46027</v></c>', 14, False,
     b"46027,46027,46027\n"),
    # Custom codes.
    ('<c r="A1" s="1"><v>46027.75</v></c>', "[Red]dd/mm/yyyy", False, b"2026-01-05T18:00:00\n"),
    ('<c r="A1" s="1"><v>46027.75</v></c>', "[h]:mm", False, b"46027.75\n"),
    ('<c r="A1" s="1"><v>46027.75</v></c>', '"dd" 0.00', False, b"46027.75\n"),
    ('<c r="A1" s="1"><v>0.75</v></c>', "h:mm AM/PM", False, b"18:00:00\n"),
    ('<c r="A1" s="1"><v>46027</v></c>', 46, False, b"46027\n"),
    ('<c r="A1" s="1"><v>46027</v></c>', 57, False, b"2026-01-05\n"),
]


@pytest.mark.parametrize(("cells", "number_format", "date1904", "expected"), ISO_ROWS)
def test_iso_rows(cells: str, number_format: str | int, date1904: bool, expected: bytes) -> None:
    archive = _one_row_book(cells, number_format, date1904)
    assert sheetmill.convert(io.BytesIO(archive), dates="iso") == expected


def test_dates_argument_is_checked(book: Path) -> None:
    with pytest.raises(ValueError, match="dates must be 'serial' or 'iso', not 'ISO'"):
        sheetmill.convert(book, dates="ISO")  # type: ignore[arg-type]


# ---- output cap ---------------------------------------------------------------

# A row whose one cell is at column XFD: 16 383 commas. Cells are placed by
# their column letters alone, so the same row repeats and compresses to
# nothing: 2 000 of them are 32 MB of CSV from an archive of about 3 KB.
ROW = '<row><c r="XFD1"><v>1</v></c></row>'
COMMAS = ROW * 2000


@pytest.fixture
def bomb(tmp_path: Path) -> Path:
    path = tmp_path / "bomb.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(COMMAS)))
    assert path.stat().st_size < 4_000
    return path


def test_output_cap_stops_a_comma_bomb(bomb: Path) -> None:
    with pytest.raises(sheetmill.OutputTooLarge) as caught:
        sheetmill.convert(bomb, max_bytes=1_000_000)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value).startswith(f"{bomb}: ")


def test_output_cap_is_exact(tmp_path: Path) -> None:
    path = tmp_path / "small.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(ROW * 3)))
    size = len(sheetmill.convert(path))
    assert sheetmill.convert(path, max_bytes=size) == sheetmill.convert(path)
    with pytest.raises(sheetmill.OutputTooLarge):
        sheetmill.convert(path, max_bytes=size - 1)


def test_convert_to_over_the_cap_leaves_no_file(bomb: Path, tmp_path: Path) -> None:
    target = tmp_path / "out.csv"
    with pytest.raises(sheetmill.OutputTooLarge):
        sheetmill.convert_to(bomb, target, max_bytes=100_000)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bomb.xlsx"]


@pytest.mark.parametrize(("limit", "error"), [(-1, ValueError), (1.5, TypeError), (True, TypeError)])
def test_cap_argument_is_checked(book: Path, limit: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        sheetmill.convert(book, max_bytes=limit)


# ---- convert_to -----------------------------------------------------------------


def test_convert_to_a_path(book: Path, tmp_path: Path) -> None:
    target = tmp_path / "out.csv"
    target.write_bytes(b"old")
    target.chmod(0o640)
    written = sheetmill.convert_to(book, target, sheet="Other")
    assert target.read_bytes() == b"other\n"
    assert written == len(b"other\n")
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["book.xlsx", "out.csv"]


def test_convert_to_a_file_object(book: Path) -> None:
    out = io.BytesIO()
    written = sheetmill.convert_to(book, out, dates="iso")
    assert out.getvalue() == sheetmill.convert(book, dates="iso")
    assert written == len(out.getvalue())
    assert b"2026-01-05T14:30:00" in out.getvalue()


# ---- errors ----------------------------------------------------------------------


def test_errors_name_the_path(tmp_path: Path) -> None:
    missing = tmp_path / "missing.xlsx"
    with pytest.raises(FileNotFoundError) as raised:
        sheetmill.convert(missing)
    assert raised.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        sheetmill.convert(tmp_path)
    broken = tmp_path / "broken.xlsx"
    package = standard([("A", "worksheet")])
    package.parts["xl/workbook.xml"] = b"<workbook"
    broken.write_bytes(package.archive())
    with pytest.raises(ValueError, match=rf"^{broken}: xl/workbook.xml is not well-formed XML"):
        sheetmill.convert(broken)
    with pytest.raises(ValueError, match=r"^workbook: xl/workbook.xml is not well-formed XML"):
        sheetmill.sheets(io.BytesIO(broken.read_bytes()))


def test_a_listed_part_that_is_missing(tmp_path: Path) -> None:
    package = standard([("A", "worksheet")])
    del package.parts["xl/worksheets/sheet1.xml"]
    with pytest.raises(sheetmill.WorkbookError, match=r"^workbook: xl/worksheets/sheet1.xml not found \(the workbook lists sheet 'A'"):
        sheetmill.convert(io.BytesIO(package.archive()))


def test_not_a_workbook(tmp_path: Path) -> None:
    path = tmp_path / "notes.xlsx"
    path.write_bytes(b"just text")
    for call in (sheetmill.convert, sheetmill.sheets):
        with pytest.raises(sheetmill.WorkbookError, match=r"^\S+: not an xlsx workbook \(not a ZIP archive\)$"):
            call(path)
    assert not zipfile.is_zipfile(path)


# ---- types ------------------------------------------------------------------------

TYPED_USE = """\
import io
import sheetmill

data: bytes = sheetmill.convert("book.xlsx", sheet="Totals", dates="iso", max_bytes=10)
count: int = sheetmill.convert_to(io.BytesIO(data), io.BytesIO(), sheet=-1)
found: list[sheetmill.Sheet] = sheetmill.sheets(open("book.xlsx", "rb"))
name: str = found[0].name
error: type[ValueError] = sheetmill.OutputTooLarge
"""
TYPED_MISUSE = """\
import sheetmill

sheetmill.convert("book.xlsx", dates="excel")
sheetmill.convert("book.xlsx", sheet=1.5)
sheetmill.convert_to("book.xlsx", 3)
sheetmill.sheets(7)
"""


def test_types_of_the_new_api(tmp_path: Path) -> None:
    (tmp_path / "good.py").write_text(TYPED_USE)
    (tmp_path / "bad.py").write_text(TYPED_MISUSE)
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}

    def mypy(name: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", name],
            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, check=False,
        )

    good = mypy("good.py")
    assert (good.returncode, good.stdout) == (0, "")
    bad = mypy("bad.py")
    assert [line.split(":")[1] for line in bad.stdout.splitlines() if ": error:" in line] == ["3", "4", "5", "6"]
