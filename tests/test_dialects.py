"""CSV dialects against Python's csv.writer over the same field texts, and
numbers in their shortest spelling against Python's repr of the float."""

from __future__ import annotations

import csv
import datetime
import io
import random
import re
import struct
from pathlib import Path

import openpyxl
import pytest

import sheetmill
from workbooks import sheet_xml, workbook_bytes

# Field texts that a dialect has to get right: every byte that may need
# quotes, each delimiter below inside a field, quotes, line ends of every
# kind, blanks at the ends, non-ASCII text, and texts made of one such byte.
AWKWARD = [
    "plain",
    "a,b",
    "a;b",
    "a\tb",
    "a|b",
    "a b",
    " lead and trail ",
    'say "hi"',
    '"',
    '""',
    "line\nbreak",
    "cr\rhere",
    "crlf\r\nhere",
    "trailing\n",
    "Zürich 東京 🙂",
    "&<>'",
    ",",
    ";",
    "\t",
    "e1.5T",
    "",
]

DELIMITERS = [",", ";", "\t", "|", " ", "&", "'", "e", ".", "1", "T"]


def xml_escaped(text: str) -> str:
    """The text as XML character data whose decoded value is exactly `text`
    (a raw CR would be read as LF, so it is a reference)."""
    return (
        text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;").replace("\r", "&#13;")
    )


def awkward_sheet() -> tuple[bytes, list[list[str]]]:
    """A sheet of one row per awkward text (row 3 missing) and the field
    texts of its rectangle, row by row."""
    rows_xml = []
    fields: list[list[str]] = []
    number = 0
    for text in AWKWARD:
        number += 1
        if number == 3:
            fields.append([""] * 6)
            number += 1
        inline = f'<is><t xml:space="preserve">{xml_escaped(text)}</t></is>'
        rows_xml.append(
            f'<row r="{number}"><c r="A{number}" t="inlineStr">{inline}</c><c r="B{number}"><v>1.5</v></c>'
            f'<c r="C{number}"><v>-2E-7</v></c><c r="D{number}" t="b"><v>1</v></c><c r="E{number}"/>'
            f'<c r="F{number}" t="inlineStr">{inline}</c></row>'
        )
        fields.append([text, "1.5", "-2E-7", "TRUE", "", text])
    return sheet_xml("".join(rows_xml)), fields


def written(rows: list[list[str]], delimiter: str, quoting: str, lineterminator: str) -> bytes:
    out = io.StringIO(newline="")
    style = csv.QUOTE_ALL if quoting == "all" else csv.QUOTE_MINIMAL
    csv.writer(out, delimiter=delimiter, quoting=style, lineterminator=lineterminator).writerows(rows)
    return out.getvalue().encode()


@pytest.mark.parametrize("lineterminator", ["\n", "\r\n"])
@pytest.mark.parametrize("quoting", ["minimal", "all"])
@pytest.mark.parametrize("delimiter", DELIMITERS)
def test_dialects_equal_csv_writer(tmp_path: Path, delimiter: str, quoting: str, lineterminator: str) -> None:
    sheet, rows = awkward_sheet()
    path = tmp_path / "awkward.xlsx"
    path.write_bytes(workbook_bytes(sheet))
    options = {"delimiter": delimiter, "quoting": quoting, "lineterminator": lineterminator, "numbers": "stored"}
    expected = written(rows, delimiter, quoting, lineterminator)
    assert sheetmill.convert(path, **options) == expected
    assert sheetmill.convert(path, bom=True, **options) == b"\xef\xbb\xbf" + expected
    present = [fields for fields in rows if any(fields)]
    assert sheetmill.convert(path, layout="cells", **options) == written(present, delimiter, quoting, lineterminator)
    assert sheetmill.convert_to(path, tmp_path / "out.csv", **options) == len(expected)
    assert (tmp_path / "out.csv").read_bytes() == expected


@pytest.mark.parametrize("quoting", ["minimal", "all"])
def test_a_line_of_one_empty_field_is_quoted_as_csv_writer_does(tmp_path: Path, quoting: str) -> None:
    # One column: an empty cell, a row with no cells and a missing row are
    # each one empty field, which csv.writer writes "" so that it is not
    # read as a line of no fields.
    path = tmp_path / "column.xlsx"
    path.write_bytes(
        workbook_bytes(
            sheet_xml(
                '<row r="1"><c r="A1"><v>7</v></c></row><row r="2"><c r="A2"/></row><row r="4"/>'
                '<row r="5"><c r="A5"><v>8</v></c></row>'
            )
        )
    )
    assert sheetmill.convert(path, quoting=quoting) == written([["7"], [""], [""], [""], ["8"]], ",", quoting, "\n")


def test_quoting_all_gives_a_cell_out_of_order_the_next_column(tmp_path: Path) -> None:
    # C then A: the compact form joins A's text to C's field; quoted fields
    # cannot be joined, so with quoting="all" A's value takes column D.
    path = tmp_path / "order.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml('<row r="1"><c r="C1"><v>3</v></c><c r="A1"><v>1</v></c></row>')))
    assert sheetmill.convert(path, layout="cells") == b",,31\n"
    assert sheetmill.convert(path, quoting="all") == b'"","","3","1"\n'


def python_spelling(text: str) -> str:
    """repr(float(text)) without a trailing ".0", for a plain decimal number
    whose value is a finite double; the text itself otherwise."""
    if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", text):
        return text
    value = float(text)
    if value in (float("inf"), float("-inf")) or (value == 0 and re.search(r"[1-9]", text.split("e")[0].split("E")[0])):
        return text
    spelled = repr(value)
    return spelled[:-2] if spelled.endswith(".0") else spelled


# (as stored, as written): the spellings a number comes in, and text that is
# not a plain decimal number and stays as it is.
SPELLINGS = [
    ("631.0700000000001", "631.07"),
    ("5E-05", "5e-05"),
    ("1.50", "1.5"),
    ("1e3", "1000"),
    ("-0", "-0"),
    ("-0.0", "-0"),
    ("0", "0"),
    ("00", "0"),
    ("+1.5", "1.5"),
    ("1.", "1"),
    (".5", "0.5"),
    ("-.5", "-0.5"),
    ("1E+20", "1e+20"),
    ("1e16", "1e+16"),
    ("1e15", "1000000000000000"),
    ("123456789012345678", "1.2345678901234568e+17"),
    ("0.0001", "0.0001"),
    ("0.00001", "1e-05"),
    ("0.30000000000000004", "0.30000000000000004"),
    ("0.1", "0.1"),
    ("100", "100"),
    ("45292.5", "45292.5"),
    ("1.7976931348623157e308", "1.7976931348623157e+308"),
    ("4.9e-324", "5e-324"),
    ("2.5e-320", "2.5e-320"),
    ("9007199254740993", "9007199254740992"),
    # Not finite doubles: as stored.
    ("1e400", "1e400"),
    ("-1e400", "-1e400"),
    ("1e-400", "1e-400"),
    # Not plain decimal numbers: as stored.
    ("inf", "inf"),
    ("nan", "nan"),
    ("1_000", "1_000"),
    (" 1", " 1"),
    ("1e", "1e"),
    ("0x10", "0x10"),
    ("12/31", "12/31"),
    ("#N/A", "#N/A"),
    ("", ""),
]


@pytest.mark.parametrize(("stored", "expected"), SPELLINGS, ids=[s or "empty" for s, _ in SPELLINGS])
def test_shortest_numbers_spelled_as_python(tmp_path: Path, stored: str, expected: str) -> None:
    assert python_spelling(stored) == expected
    path = tmp_path / "number.xlsx"
    value = stored.replace("&", "&amp;").replace("<", "&lt;")
    path.write_bytes(workbook_bytes(sheet_xml(f'<row r="1"><c r="A1"><v>{value}</v></c><c r="B1" t="n"><v>{value}</v></c></row>')))
    line = sheetmill.convert(path, layout="cells", numbers="shortest").decode().rstrip("\n")
    assert line == f"{expected},{expected}"
    assert sheetmill.convert(path, layout="cells", numbers="stored").decode() == f"{stored},{stored}\n"


def test_random_doubles_in_every_spelling(tmp_path: Path) -> None:
    rng = random.Random(19)
    texts: list[str] = []
    while len(texts) < 4000:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if value != value or value in (float("inf"), float("-inf")):
            continue
        texts += [repr(value), f"{value:.17g}", f"{value:.12E}", f"{value:.3f}"]
    texts += [str(rng.randint(-(10**20), 10**20)) for _ in range(500)]
    rows = "".join(f'<row r="{i}"><c r="A{i}"><v>{text}</v></c></row>' for i, text in enumerate(texts, 1))
    path = tmp_path / "doubles.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(rows)))
    lines = sheetmill.convert(path, numbers="shortest").decode().split("\n")[:-1]
    assert lines == [python_spelling(text) for text in texts]


def test_only_number_cells_are_respelled_and_dates_stay_dates(tmp_path: Path) -> None:
    book = openpyxl.Workbook()
    sheet = book.active
    assert sheet is not None
    sheet.append([631.0700000000001, "631.0700000000001", datetime.date(2024, 1, 1), True])
    sheet["E1"] = "=1/3"
    path = tmp_path / "kinds.xlsx"
    book.save(path)
    # Strings (shared or formula results) keep their text; a date cell is
    # a date by default and its serial number, respelled, with dates="serial".
    # The formula has no cached value, so its column is not in the rectangle.
    assert sheetmill.convert(path, numbers="shortest") == b"631.07,631.0700000000001,2024-01-01,TRUE\n"
    assert sheetmill.convert(path, dates="serial", numbers="shortest") == b"631.07,631.0700000000001,45292,TRUE\n"
    assert sheetmill.convert(path, dates="serial") == b"631.0700000000001,631.0700000000001,45292,TRUE\n"
    assert sheetmill.convert(path) == b"631.0700000000001,631.0700000000001,2024-01-01,TRUE\n"
    assert sheetmill.convert(path, dates="serial", layout="cells") == b"631.0700000000001,631.0700000000001,45292,TRUE,\n"
    shared = workbook_bytes(
        sheet_xml('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="str"><v>1.50</v></c></row>'),
        b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>1.50</t></si></sst>',
    )
    assert sheetmill.convert(shared, numbers="shortest") == b"1.50,1.50\n"
