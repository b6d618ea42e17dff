"""The rectangle's extent and order: lines from row 1 to the last row with a
non-empty value, as wide as the last column with one, rows placed by their
numbers (repeated ones joined, those out of order sorted), the dimension a
hint that can only save work; against a reference read with zipfile and
xml.etree, and the cost of a sheet that claims more than it holds."""

from __future__ import annotations

import csv
import io
import random
import subprocess
import sys
import zipfile
from pathlib import Path
from xml.etree import ElementTree

import pytest

import _sheetmill
import sheetmill
from sheetmill import _native
from workbooks import MAIN_NS, sheet_xml, sst_xml, workbook_bytes

SHEET = "xl/worksheets/sheet1.xml"
STRINGS = "xl/sharedStrings.xml"
# Item 1 is empty, so a shared-string cell can hold empty text.
ITEMS = ["zero", "", "two, \"2\""]
SST = sst_xml([f"<t>{item}</t>" if item else "<t/>" for item in ITEMS])


def letters(column: int) -> str:
    """The column letters of a 0-based column."""
    name = ""
    column += 1
    while column:
        column, rest = divmod(column - 1, 26)
        name = chr(65 + rest) + name
    return name


def with_dimension(rows: str, ref: str | None) -> bytes:
    xml = sheet_xml(rows)
    if ref is None:
        return xml
    return xml.replace(b"<sheetData>", f'<dimension ref="{ref}"/><sheetData>'.encode())


# (label, rows XML, dimension, rectangle, cells layout).
SHEETS: list[tuple[str, str, str | None, bytes, bytes]] = [
    (
        "repeated row joins the first element",
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c></row>'
        '<row r="1"><c r="C1"><v>3</v></c></row>',
        "A1:C2",
        b"1,,3\n,2,\n",
        b"1\n,2\n,,3\n",
    ),
    (
        "rows in reverse",
        '<row r="3"><c r="A3"><v>3</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>'
        '<row r="1"><c r="B1"><v>1</v></c></row>',
        "A1:B3",
        b",1\n2,\n3,\n",
        b"3\n2\n,1\n",
    ),
    (
        "a row that goes back to a gap",
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="4"><c r="A4"><v>4</v></c></row>'
        '<row r="2"><c r="A2" t="s"><v>2</v></c></row>',
        None,
        b'1\n"two, ""2"""\n""\n4\n',
        b'1\n4\n"two, ""2"""\n',
    ),
    (
        "styled empty cells reaching XFD1048576",
        '<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c><c r="XFD1" s="1"/></row>'
        '<row r="2"><c r="A2"><v>3</v></c></row>'
        '<row r="1048576"><c r="A1048576" s="1"/><c r="XFD1048576" s="1"/></row>',
        "A1:XFD1048576",
        b"1,2\n3,\n",
        b"1,2" + b"," * 16382 + b"\n3\n" + b"," * 16383 + b"\n",
    ),
    (
        "one styled empty cell at XFD1048576",
        '<row r="1048576"><c r="XFD1048576" s="1"/></row>',
        "XFD1048576",
        b"",
        b"," * 16383 + b"\n",
    ),
    (
        "empty texts of every kind",
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
        '<c r="C1" t="inlineStr"><is><t/></is></c><c r="D1"><v/></c><c r="E1" t="str"><v></v></c></row>'
        '<row r="2"><c r="C2" t="inlineStr"><is><t></t></is></c></row>',
        "A1:E2",
        b"zero\n",
        b"zero,,,,\n,,\n",
    ),
    (
        "empty cells between values are fields",
        '<row r="2"><c r="A2" s="1"/><c r="B2" t="s"><v>1</v></c><c r="C2"><v>c</v></c></row>',
        "A1:A1",
        b",,\n,,c\n",
        b",,c\n",
    ),
    (
        "dimension narrower and shorter than the values",
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="5"><c r="D5"><v>5</v></c></row>',
        "A1:B2",
        b"1,,,\n,,,\n,,,\n,,,\n,,,5\n",
        b"1\n,,,5\n",
    ),
    (
        "dimension wider and taller than the values",
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c></row>',
        "A1:Z100",
        b"1,\n,2\n",
        b"1\n,2\n",
    ),
    (
        "no dimension, a row without r after one that goes back",
        '<row r="3"><c r="A3"><v>3</v></c></row><row r="1"><c r="A1"><v>1</v></c></row>'
        '<row><c r="B2"><v>2</v></c></row>',
        None,
        b"1,\n,2\n3,\n",
        b"3\n1\n,2\n",
    ),
    (
        "repeated empty row element changes nothing",
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="1"><c r="Q1" s="3"/></row>',
        "A1:Q1",
        b"1\n",
        b"1\n" + b"," * 16 + b"\n",
    ),
]


@pytest.mark.parametrize(
    ("label", "rows", "dimension", "rectangle", "cells"), SHEETS, ids=[sheet[0] for sheet in SHEETS]
)
def test_small_sheets_in_both_layouts(
    tmp_path: Path, label: str, rows: str, dimension: str | None, rectangle: bytes, cells: bytes
) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(workbook_bytes(with_dimension(rows, dimension), SST))
    assert sheetmill.convert(path) == rectangle
    recorder = io.BytesIO()
    assert sheetmill.convert_to(path, recorder) == len(rectangle)
    assert recorder.getvalue() == rectangle
    assert sheetmill.convert(path, layout="cells") == cells
    assert _sheetmill.convert(path) == cells


def random_cell(rng: random.Random, ref: str) -> str:
    """A cell of a kind drawn at random: a number, a shared string (maybe the
    empty one), an inline string (maybe empty), an empty value, a style only."""
    kind = rng.randrange(8)
    if kind == 0:
        return f'<c r="{ref}"><v>{rng.randint(0, 999)}</v></c>'
    if kind == 1:
        return f'<c r="{ref}" t="s"><v>{rng.randrange(len(ITEMS))}</v></c>'
    if kind == 2:
        text = rng.choice(["a", "b c", "x,y", "q&quot;", ""])
        return f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>'
    if kind == 3:
        return f'<c r="{ref}"><v/></c>'
    if kind == 4:
        return f'<c r="{ref}" s="1"/>'
    return f'<c r="{ref}"><v>{rng.choice(["1.5", "-2", "TRUE"])}</v></c>'


def random_sheet(rng: random.Random) -> bytes:
    """Rows numbered at random, some repeated and out of order, some
    without r (following the previous element), cells of every kind, styled
    empty cells far away, and a dimension that may lie."""
    elements: list[str] = []
    columns: dict[int, int] = {}  # per row number, the next free column: joined rows stay in column order
    previous = 0
    for _ in range(rng.randint(0, 30)):
        choice = rng.randrange(10)
        if choice == 0 and previous < 40:
            number, written = previous + 1, None
        elif choice == 1 and previous:
            number = rng.randint(1, min(previous, 40))
            written = number
        elif choice == 2:
            # Far away: only cells without a value, which extend nothing.
            number = rng.choice([1048576, rng.randint(41, 1048576)])
            columns[number] = max(columns.get(number, 0), rng.choice([0, 16383]))
            previous = number
            cells = [f'<c r="{letters(columns[number])}{number}" s="1"/>', f'<c r="XFD{number}"><v/></c>']
            elements.append(f'<row r="{number}">' + "".join(cells) + "</row>")
            columns[number] = 16384
            continue
        else:
            number = rng.randint(1, 40)
            written = number
        previous = number
        cells: list[str] = []
        start = columns.get(number, 0)
        for _ in range(rng.randint(0, 4)):
            column = start + rng.randint(0, 3)
            if column > 16383:
                break
            cells.append(random_cell(rng, f"{letters(column)}{number}"))
            start = column + 1
        if rng.random() < 0.15 and start <= 16383:
            column = rng.choice([16383, rng.randint(start, 16383)])
            if column >= start:
                cells.append(f'<c r="{letters(column)}{number}" s="2"/>')
                start = column + 1
        columns[number] = start
        open_tag = f'<row r="{written}">' if written is not None else "<row>"
        elements.append(open_tag + "".join(cells) + "</row>" if cells or rng.random() < 0.5 else open_tag[:-1] + "/>")
    ref = rng.choice([None, "A1", "A1:C3", "A1:XFD1", "A1:XFD1048576", "B2:H40", "A1:A1048576"])
    return with_dimension("".join(elements), ref)


def reference_rectangle(archive: bytes) -> bytes:
    """Every cell read with zipfile and xml.etree and placed by its reference;
    a row without r follows the previous row element."""
    with zipfile.ZipFile(io.BytesIO(archive)) as book:
        sheet = ElementTree.fromstring(book.read(SHEET))
        strings = ElementTree.fromstring(book.read(STRINGS))
    ns = {"m": MAIN_NS}
    items = ["".join(t.text or "" for t in si.iter(f"{{{MAIN_NS}}}t")) for si in strings.findall("m:si", ns)]
    values: dict[tuple[int, int], str] = {}
    previous = 0
    for row in sheet.iterfind("m:sheetData/m:row", ns):
        number = int(row.get("r")) if row.get("r") else previous + 1
        previous = number
        for c in row.findall("m:c", ns):
            ref = c.get("r", "")
            column = 0
            for letter in ref.rstrip("0123456789"):
                column = column * 26 + ord(letter) - 64
            v = c.find("m:v", ns)
            if c.get("t") == "s":
                text = items[int(v.text)] if v is not None and v.text else ""
            elif c.get("t") == "inlineStr":
                text = "".join(t.text or "" for t in c.iter(f"{{{MAIN_NS}}}t"))
            else:
                text = v.text or "" if v is not None else ""
            values[(number, column - 1)] = text
    filled = [key for key, text in values.items() if text]
    height = max((number for number, _ in filled), default=0)
    width = max((column + 1 for _, column in filled), default=0)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    for number in range(1, height + 1):
        writer.writerow([values.get((number, column), "") for column in range(width)])
    return out.getvalue().encode()


@pytest.mark.parametrize("seed", range(60))
def test_random_sheets_equal_the_reference(seed: int) -> None:
    rng = random.Random(seed)
    archive = workbook_bytes(random_sheet(rng), SST)
    expected = reference_rectangle(archive)
    for window, workers in [(0, 1), (1, 2), (7, 3), (64, 2), (500, 4)]:
        found = _native.convert(archive, SHEET, STRINGS, None, False, None, None, workers, window, 256,
                                options=_native.Options(layout="rectangle"))
        assert found == expected, (window, workers)
    assert sheetmill.convert(archive) == expected


BOUND_SCRIPT = """
import io, resource, sys, tempfile
import sheetmill
from sheetmill import _library

rows = 1_000_000
book = open(sys.argv[1], "rb").read()

peak = 0
opened = tempfile.TemporaryFile

class Watched:
    # The spool, its largest size recorded at every write.
    def __init__(self):
        self.file = opened()
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self.file.close()
    def write(self, data):
        global peak
        written = self.file.write(data)
        peak = max(peak, self.file.tell())
        return written
    def __getattr__(self, name):
        return getattr(self.file, name)

_library.tempfile.TemporaryFile = Watched
try:
    sheetmill.convert(book, max_bytes=10)  # warm-up: threads, pools
except sheetmill.OutputTooLarge:
    pass
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

class Discard:
    size = 0
    def write(self, data):
        self.size += len(data)
        return len(data)

target = Discard()
assert sheetmill.convert_to(book, target) == target.size == 2 * rows
assert sheetmill.convert_to(book, "/dev/null") == 2 * rows
assert sheetmill.convert(book) == b"1\\n" * rows
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, peak)
"""


def test_a_dimension_that_lies_costs_near_the_true_csv(tmp_path: Path) -> None:
    # A1:XFD1 over a million one-cell rows: padded to the claim the CSV would
    # be 17 GB. Its padding passes the values' bytes early, so the width is
    # measured instead; memory and the file object's spool stay near the
    # true 2 MB.
    rows = 1_000_000
    xml = (
        '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<dimension ref="A1:XFD1"/><sheetData>'
        + "".join(f'<row r="{i}"><c r="A{i}"><v>1</v></c></row>' for i in range(1, rows + 1))
        + "</sheetData></worksheet>"
    )
    path = tmp_path / "lies.xlsx"
    path.write_bytes(workbook_bytes(xml.encode()))
    done = subprocess.run(
        [sys.executable, "-c", BOUND_SCRIPT, str(path)],
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    grown_kib, spool_peak = map(int, done.stdout.split())
    assert spool_peak <= 4 << 20
    # The file, the CSV as bytes and a few windows and pieces.
    assert grown_kib < 48 * 1024


def test_rows_held_out_of_order_are_bounded(tmp_path: Path) -> None:
    # Every row after the first goes back: all of them would have to be held
    # to be put in order, past the bound, which is an error naming it.
    count = 420_000
    filler = "x" * 150
    rows = f'<row r="{count + 1}"><c r="A{count + 1}"><v>0</v></c></row>' + "".join(
        f'<row r="{i}"><c r="A{i}" t="inlineStr"><is><t>{filler}</t></is></c></row>' for i in range(count, 0, -1)
    )
    path = tmp_path / "reversed.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(rows)))
    with pytest.raises(sheetmill.LimitExceeded, match="rows out of order pass the limit of 67108864 bytes held"):
        sheetmill.convert(path)
    # The compact form keeps document order and holds nothing.
    assert sheetmill.convert(path, layout="cells").startswith(b"0\n" + filler.encode())
