"""values="formatted": number cells written as their number format shows
them, through every call of the package and the command; everything else as
with values="stored"."""

from __future__ import annotations

import csv
import io
import pathlib
import subprocess
import sys
import zipfile

import pytest
import xlsxwriter

import sheetmill

# (number format or None for General, value, shown)
CELLS: list[tuple[str | None, float | str | bool, str]] = [
    ("00000", 2134, "02134"),
    ("0.00%", 0.125, "12.50%"),
    ("$#,##0.00", 1234.5, '"$1,234.50"'),  # the thousands separator makes the field quoted
    ("m/d/yyyy", 46027, "1/5/2026"),
    ("h:mm AM/PM", 0.75, "6:00 PM"),
    ("# ?/?", 1.5, "1 1/2"),
    ('0 "R&D"', 5, "5 R&D"),  # a literal ampersand is no reference
    ('0 \\"x\\"', 5, '"5 ""x"""'),
    ("0;;", -3, ""),
    ("yyyy-mm-dd", -1, "-1"),  # outside Excel's dates: as stored
    (None, 0.333333333333333, "0.333333333333333"),  # General: as stored
    ("@", 12.5, "12.5"),  # text format: as stored
    ("0.00", "text", "text"),  # strings and booleans as they are
    ("0.00", True, "TRUE"),
]


def make_book(path: pathlib.Path, date1904: bool = False) -> None:
    workbook = xlsxwriter.Workbook(str(path), {"date_1904": date1904})
    sheet = workbook.add_worksheet()
    for column, (code, value, _) in enumerate(CELLS):
        style = None if code is None else workbook.add_format({"num_format": code})
        if isinstance(value, bool):
            sheet.write_boolean(0, column, value, style)
        elif isinstance(value, str):
            sheet.write_string(0, column, value, style)
        else:
            sheet.write_number(0, column, value, style)
    workbook.close()


@pytest.fixture(scope="module")
def book(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    path = tmp_path_factory.mktemp("values") / "formats.xlsx"
    make_book(path)
    return path


FORMATTED = (",".join(shown for _, _, shown in CELLS) + "\n").encode()


def test_every_call_writes_numbers_as_shown(book: pathlib.Path, tmp_path: pathlib.Path) -> None:
    assert sheetmill.convert(book, values="formatted") == FORMATTED
    assert sheetmill.convert(book.read_bytes(), values="formatted", layout="cells") == FORMATTED
    out = tmp_path / "out.csv"
    assert sheetmill.convert_to(book, out, values="formatted") == len(FORMATTED)
    assert out.read_bytes() == FORMATTED
    with sheetmill.open(book) as workbook:
        assert workbook.convert(values="formatted") == FORMATTED
        sink = io.BytesIO()
        workbook.convert_to(sink, values="formatted")
        assert sink.getvalue() == FORMATTED
        # The styles read for one call do not leak into the next.
        assert workbook.convert() == sheetmill.convert(book)


def test_stored_is_the_default_and_unchanged(book: pathlib.Path) -> None:
    stored = sheetmill.convert(book)
    assert sheetmill.convert(book, values="stored") == stored
    # Dates are ISO by default, whatever the values.
    assert stored.startswith(b"2134,0.125,1234.5,2026-01-05,")
    assert sheetmill.convert(book, dates="serial").startswith(b"2134,0.125,1234.5,46027,")


def test_formatted_wins_over_iso_dates(book: pathlib.Path) -> None:
    assert sheetmill.convert(book, values="formatted", dates="iso") == FORMATTED


def test_dialect_quotes_formatted_text(book: pathlib.Path) -> None:
    out = sheetmill.convert(book, values="formatted", delimiter="%", numbers="shortest")
    assert out.startswith(b'02134%"12.50%"%$1,234.50%1/5/2026%')
    quoted = sheetmill.convert(book, values="formatted", quoting="all")
    assert quoted.startswith(b'"02134","12.50%","$1,234.50",')


def test_1904_workbooks(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "1904.xlsx"
    make_book(path, date1904=True)
    # XlsxWriter stores the serial as given: 46027 counts from 1904-01-01.
    row = next(csv.reader(io.StringIO(sheetmill.convert(path, values="formatted").decode())))
    assert row[3] == "1/6/2030"


def test_styles_part_codes_and_builtin_ids(tmp_path: pathlib.Path) -> None:
    """Styles written field by field: a built-in id, an id outside 0-49, and
    a custom code that reuses a built-in id."""
    styles = (
        '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<numFmts count="1"><numFmt numFmtId="10" formatCode="0.0&quot;x&quot;"/></numFmts>'
        '<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="9"/><xf numFmtId="200"/><xf numFmtId="10"/></cellXfs>'
        "</styleSheet>"
    )
    sheet = (
        '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1">'
        '<c r="A1" s="1"><v>0.5</v></c><c r="B1" s="2"><v>0.5</v></c><c r="C1" s="3"><v>0.5</v></c>'
        '<c r="D1" s="9"><v>0.5</v></c><c r="E1" s="1"><v>1e999</v></c><c r="F1" s="1" t="e"><v>#N/A</v></c>'
        "</row></sheetData></worksheet>"
    )
    path = tmp_path / "styles.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(
            "[Content_Types].xml",
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        )
        archive.writestr(
            "_rels/.rels",
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'officeDocument" Target="xl/workbook.xml"/></Relationships>',
        )
        archive.writestr(
            "xl/workbook.xml",
            '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            '<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
        )
        archive.writestr(
            "xl/_rels/workbook.xml.rels",
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'worksheet" Target="worksheets/sheet1.xml"/>'
            '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'styles" Target="styles.xml"/></Relationships>',
        )
        archive.writestr("xl/styles.xml", styles)
        archive.writestr("xl/worksheets/sheet1.xml", sheet)
    # Id 9 is 0%; 200 is undefined: General; the custom 10 wins over the
    # built-in 0.00%; an index past the styles and a number no double holds
    # are written as stored, an error as it is.
    assert sheetmill.convert(path, values="formatted") == b"50%,0.5,0.5x,0.5,1e999,#N/A\n"


def test_wrong_values_are_refused(book: pathlib.Path) -> None:
    for call in (
        lambda: sheetmill.convert(book, values="shown"),  # type: ignore[arg-type]
        lambda: sheetmill.convert_to(book, io.BytesIO(), values=None),  # type: ignore[arg-type]
        lambda: sheetmill.open(book).convert(values="Formatted"),  # type: ignore[arg-type]
    ):
        with pytest.raises(ValueError, match="values must be 'stored' or 'formatted'"):
            call()


def test_command(book: pathlib.Path) -> None:
    run = subprocess.run(
        [sys.executable, "-m", "sheetmill", "--values", "formatted", str(book)], capture_output=True, check=True
    )
    assert run.stdout == FORMATTED
    bad = subprocess.run([sys.executable, "-m", "sheetmill", "--values", "shown", str(book)], capture_output=True)
    assert bad.returncode == 2 and b"--values" in bad.stderr
