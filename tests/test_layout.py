"""The CSV's shape: the rectangle (line N is row N, every line as wide as the
last column with a value, down to the last row with one) against the
compact cells layout, whatever the sheet's dimension
claims, through every API; windows scanned before the lines before them are
known; the options' checks."""

from __future__ import annotations

import io
import random
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import _sheetmill
import sheetmill
from sheetmill import _native
from workbooks import sheet_xml, workbook_bytes

SHEET = "xl/worksheets/sheet1.xml"


def cell(ref: str | None, value: str) -> str:
    """A numeric cell; `ref` None leaves out its reference."""
    return f'<c r="{ref}"><v>{value}</v></c>' if ref else f"<c><v>{value}</v></c>"


def row(number: int | None, *cells: str) -> str:
    return (f'<row r="{number}">' if number else "<row>") + "".join(cells) + "</row>"


# (label, rows XML, the true width, the rectangle). Cells hold their own
# reference as a number (A1 is 11, C2 is 32) so that misplaced ones show.
GRIDS: list[tuple[str, str, int, bytes]] = [
    (
        "missing rows",
        row(1, cell("A1", "11")) + row(3, cell("A3", "13"), cell("B3", "23")) + row(6, cell("B6", "26")),
        2,
        b"11,\n,\n13,23\n,\n,\n,26\n",
    ),
    (
        "ragged rows",
        row(1, cell("A1", "11")) + row(2, cell("A2", "12"), cell("D2", "42")) + row(3, cell("B3", "23")),
        4,
        b"11,,,\n12,,,42\n,23,,\n",
    ),
    (
        "widest row first",
        row(1, cell("A1", "11"), cell("C1", "31")) + row(2, cell("A2", "12")) + row(3),
        3,
        b"11,,31\n12,,\n",
    ),
    (
        "widest row last",
        row(1, cell("A1", "11")) + row(2) + row(4, cell("E4", "54")),
        5,
        b"11,,,,\n,,,,\n,,,,\n,,,,54\n",
    ),
    ("widest row alone", row(2, cell("A2", "12"), cell("B2", "22"), cell("C2", "32")), 3, b",,\n12,22,32\n"),
    (
        "rows without r follow the previous row",
        row(None, cell(None, "x"), cell(None, "y")) + row(4, cell("A4", "14")) + row(None, cell("C5", "35"))
        + row(None),
        3,
        b"x,y,\n,,\n,,\n14,,\n,,35\n",
    ),
    ("first row at 3", row(3, cell("B3", "23")) + row(4, cell("A4", "14")), 2, b",\n,\n,23\n14,\n"),
    (
        "rows out of order come out in row order",
        row(5, cell("A5", "15")) + row(2, cell("B2", "22")) + row(7, cell("A7", "17")),
        2,
        b",\n,22\n,\n,\n15,\n,\n17,\n",
    ),
    (
        "a repeated row joins the first",
        row(1, cell("A1", "11")) + row(2, cell("A2", "12")) + row(1, cell("C1", "31")) + row(2, cell("B2", "22")),
        3,
        b"11,,31\n12,22,\n",
    ),
    (
        "rows without r after a row that goes back",
        row(4, cell("A4", "14")) + row(1, cell("A1", "11")) + row(None, cell("B2", "22")),
        2,
        b"11,\n,22\n,\n14,\n",
    ),
    (
        "styled empty cells far away extend nothing",
        row(1, cell("A1", "11"), '<c r="XFD1" s="1"/>') + row(2, cell("B2", "22"))
        + row(1048576, '<c r="XFD1048576" s="1"/>'),
        2,
        b"11,\n,22\n",
    ),
    (
        "empty texts extend nothing",
        row(1, cell("A1", "11"), '<c r="D1" t="inlineStr"><is><t/></is></c>', '<c r="E1"><v/></c>')
        + row(2, '<c r="C2" t="inlineStr"><is><t></t></is></c>')
        + row(3, cell("B3", "23"), '<c r="F3" t="str"><v></v></c>'),
        2,
        b"11,\n,\n,23\n",
    ),
    (
        "empty cells between values stay fields",
        row(1, '<c r="A1" s="2"/>', cell("B1", "21"), '<c r="C1"><v/></c>', cell("D1", "41")),
        4,
        b",21,,41\n",
    ),
    ("one column, blank rows quoted", row(1, cell("A1", "11")) + row(3, cell("A3", "13")), 1, b'11\n""\n13\n'),
    ("only empty cells", row(1, '<c r="A1" s="1"/>') + row(2, '<c r="B2"><v/></c>'), 0, b""),
    ("no rows", "", 0, b""),
]

# The dimension's claim against the true width.
DIMENSIONS = ["right", "absent", "too small", "too large"]


def grid_sheet(rows: str, width: int, dimension: str) -> bytes:
    xml = sheet_xml(rows)
    claimed = {"right": width, "too small": width - 1, "too large": width + 3}.get(dimension)
    if claimed is not None and claimed > 0:
        last = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[claimed - 1]
        xml = xml.replace(b"<sheetData>", f'<dimension ref="A1:{last}9"/><sheetData>'.encode())
    return xml


class Recorder:
    """A file object that keeps every write(), to show what reached it."""

    def __init__(self) -> None:
        self.pieces: list[bytes] = []

    def write(self, data: bytes) -> int:
        self.pieces.append(bytes(data))
        return len(data)


def through_every_api(path: Path, tmp_path: Path, capfdbinary: pytest.CaptureFixture[bytes], **options: str) -> dict[str, bytes]:
    """The CSV of `path` from each API: bytes, a path, a file object, the
    command to standard output and to a file."""
    from sheetmill.cli import main

    found: dict[str, bytes] = {"convert": sheetmill.convert(path, **options)}
    target = tmp_path / "out.csv"
    target.write_bytes(b"an older, longer file " * 50)
    written = sheetmill.convert_to(path, target, **options)
    found["convert_to path"] = target.read_bytes()
    assert written == len(found["convert_to path"])
    recorder = Recorder()
    written = sheetmill.convert_to(path, recorder, **options)
    found["convert_to file object"] = b"".join(recorder.pieces)
    assert written == len(found["convert_to file object"])
    with sheetmill.open(path) as book:
        found["Workbook.convert"] = book.convert(**options)
    layout = ["--layout", options.get("layout", "rectangle")]
    capfdbinary.readouterr()
    assert main([str(path), *layout]) == 0
    found["command"] = capfdbinary.readouterr().out
    assert main([str(path), *layout, "-o", str(tmp_path / "command.csv")]) == 0
    found["command -o"] = (tmp_path / "command.csv").read_bytes()
    return found


@pytest.mark.parametrize("dimension", DIMENSIONS)
@pytest.mark.parametrize(("label", "rows", "width", "rectangle"), GRIDS, ids=[grid[0] for grid in GRIDS])
def test_grids_in_every_layout_and_api(
    tmp_path: Path,
    capfdbinary: pytest.CaptureFixture[bytes],
    label: str,
    rows: str,
    width: int,
    rectangle: bytes,
    dimension: str,
) -> None:
    path = tmp_path / "grid.xlsx"
    path.write_bytes(workbook_bytes(grid_sheet(rows, width, dimension)))
    for api, csv in through_every_api(path, tmp_path, capfdbinary).items():
        assert csv == rectangle, api
        assert len({line.count(b",") for line in csv.splitlines()}) <= 1, api
    compact = _sheetmill.convert(path)
    for api, csv in through_every_api(path, tmp_path, capfdbinary, layout="cells").items():
        assert csv == compact, api


def test_a_spool_gives_a_file_object_nothing_on_failure(tmp_path: Path) -> None:
    # The dimension (A1:B9) is too small, so the CSV is made twice; the
    # file object sees only the complete second one, or nothing at all.
    path = tmp_path / "narrow.xlsx"
    path.write_bytes(workbook_bytes(grid_sheet("".join(row(i, cell(f"A{i}", "1"), cell(f"E{i}", "5")) for i in (1, 2, 3)), 5, "too small")))
    recorder = Recorder()
    assert sheetmill.convert_to(path, recorder) == len(b"1,,,,5\n" * 3)
    assert b"".join(recorder.pieces) == b"1,,,,5\n" * 3
    recorder = Recorder()
    with pytest.raises(sheetmill.OutputTooLarge):
        sheetmill.convert_to(path, recorder, max_bytes=20)
    assert recorder.pieces == []


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ({}, b"1,,,,5\n,,,,\n3,,,,\n"),
        ({"bom": True}, b"\xef\xbb\xbf1,,,,5\n,,,,\n3,,,,\n"),
        ({"lineterminator": "\r\n", "bom": True}, b"\xef\xbb\xbf1,,,,5\r\n,,,,\r\n3,,,,\r\n"),
        ({"quoting": "all"}, b'"1","","","","5"\n"","","","",""\n"3","","","",""\n'),
    ],
)
def test_max_bytes_counts_padding_and_the_byte_order_mark(
    tmp_path: Path, options: dict[str, object], expected: bytes
) -> None:
    path = tmp_path / "padded.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(row(1, cell("A1", "1"), cell("E1", "5")) + row(3, cell("A3", "3")))))
    assert sheetmill.convert(path, max_bytes=len(expected), **options) == expected
    assert sheetmill.convert_to(path, tmp_path / "out.csv", max_bytes=len(expected), **options) == len(expected)
    with pytest.raises(sheetmill.OutputTooLarge):
        sheetmill.convert(path, max_bytes=len(expected) - 1, **options)
    with pytest.raises(sheetmill.OutputTooLarge):
        sheetmill.convert_to(path, io.BytesIO(), max_bytes=len(expected) - 1, **options)


def model_rectangle(rows: list[tuple[int | None, list[tuple[int | None, str]]]]) -> bytes:
    """The rectangle as the rules say, from rows of (number, [(column, text)])
    with non-empty texts: a row without a number follows the previous one,
    the cells of rows of one number join in document order, and lines run to
    the last row that holds a cell."""
    joined: dict[int, list[tuple[int | None, str]]] = {}
    previous = 0
    for number, cells in rows:
        previous = number if number is not None else previous + 1
        joined.setdefault(previous, []).extend(cells)
    lines: dict[int, list[str]] = {}
    for number, cells in joined.items():
        fields: list[str] = []
        last = -1
        for column, text in cells:
            at = column if column is not None else last + 1
            if at > len(fields) - 1:
                fields += [""] * (at - len(fields)) + [text]
            else:
                fields[-1] += text
            last = at
        if fields:
            lines[number] = fields
    width = max((len(fields) for fields in lines.values()), default=0)
    out = []
    for number in range(1, max(lines, default=0) + 1):
        padded = lines.get(number, []) + [""] * (width - len(lines.get(number, [])))
        out.append('""' if padded == [""] else ",".join(padded))
    return "".join(line + "\n" for line in out).encode()


def random_rows(rng: random.Random) -> list[tuple[int | None, list[tuple[int | None, str]]]]:
    rows: list[tuple[int | None, list[tuple[int | None, str]]]] = []
    for _ in range(rng.randint(0, 40)):
        number = rng.choice([None, rng.randint(1, 60), len(rows) + 1, len(rows) + 3])
        cells = [(rng.choice([None, rng.randint(0, 7)]), str(rng.randint(0, 99))) for _ in range(rng.randint(0, 4))]
        rows.append((number, cells))
    return rows


def rows_xml(rows: list[tuple[int | None, list[tuple[int | None, str]]]]) -> str:
    return "".join(
        row(number, *(cell(None if column is None else "ABCDEFGH"[column] + "1", text) for column, text in cells))
        for number, cells in rows
    )


@pytest.mark.parametrize("seed", range(40))
def test_windows_scanned_before_their_lines_are_known(seed: int) -> None:
    # Rows numbered at random, out of order, repeated or not at all, cut
    # into windows of a few bytes: each window's scan counts from its own
    # start, and rows that go back are put in order in two more reads.
    rng = random.Random(seed)
    rows = random_rows(rng)
    archive = workbook_bytes(sheet_xml(rows_xml(rows)))
    expected = model_rectangle(rows)
    for window, workers in [(0, 1), (1, 2), (9, 3), (40, 2), (300, 4)]:
        csv = _native.convert(archive, SHEET, None, None, False, None, None, workers, window, 64,
                              options=_native.Options(layout="rectangle"))
        assert csv == expected, (window, workers)


def test_a_long_gap_is_handed_on_in_pieces() -> None:
    # One cell at XFD1048576: a million blank lines of 16,384 fields would be
    # 16 GiB; the cap stops it after the first pieces, none of them large.
    archive = workbook_bytes(sheet_xml(row(1, cell("A1", "1")) + row(1048576, cell("XFD1048576", "2"))))
    pieces: list[int] = []
    with pytest.raises(_native.OutputLimitError):
        _native.convert(
            archive, SHEET, None, None, False, 50 << 20, lambda piece: pieces.append(len(piece)), 2, 0, 1 << 16,
            options=_native.Options(layout="rectangle"), width=16384, rewind=pieces.clear,
        )
    assert sum(pieces) <= 50 << 20
    assert max(pieces) <= (1 << 16) + 2 * 16384


@pytest.mark.parametrize(
    ("option", "value"),
    [
        ("layout", "grid"),
        ("layout", None),
        ("delimiter", ""),
        ("delimiter", ";;"),
        ("delimiter", '"'),
        ("delimiter", "\n"),
        ("delimiter", "\r"),
        ("delimiter", "§"),
        ("delimiter", 44),
        ("quoting", "none"),
        ("quoting", "ALL"),
        ("lineterminator", "\r"),
        ("lineterminator", "crlf"),
        ("bom", 1),
        ("bom", "yes"),
        ("numbers", "repr"),
    ],
)
def test_bad_options_name_the_option(tmp_path: Path, option: str, value: object) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(row(1, cell("A1", "1")))))
    target = tmp_path / "never.csv"
    with sheetmill.open(path) as book:
        calls = [
            lambda: sheetmill.convert(path, **{option: value}),
            lambda: sheetmill.convert_to(path, target, **{option: value}),
            lambda: book.convert(**{option: value}),
            lambda: book.convert_to(target, **{option: value}),
        ]
        for call in calls:
            with pytest.raises(ValueError, match=f"^{option} must be"):
                call()
    assert not target.exists()


# (option, value, the whole message): each checked where the options record
# is made, before anything is read.
OPTION_MESSAGES = [
    ("dates", "ISO", "dates must be 'serial' or 'iso', not 'ISO'"),
    ("dates", None, "dates must be 'serial' or 'iso', not None"),
    ("values", 1, "values must be 'stored' or 'formatted', not 1"),
    ("layout", b"cells", "layout must be 'rectangle' or 'cells', not b'cells'"),
    ("layout", "cells\ud800", "layout must be 'rectangle' or 'cells', not 'cells\\ud800'"),
    ("delimiter", "\ud800", "delimiter must be one ASCII character other than '\"', CR or LF, not '\\ud800'"),
    ("delimiter", 44, "delimiter must be one ASCII character other than '\"', CR or LF, not 44"),
    ("quoting", None, "quoting must be 'minimal' or 'all', not None"),
    ("lineterminator", "\r", "lineterminator must be '\\n' or '\\r\\n', not '\\r'"),
    ("bom", 0, "bom must be True or False, not 0"),
    ("numbers", "Shortest", "numbers must be 'shortest' or 'stored', not 'Shortest'"),
]


@pytest.mark.parametrize(("option", "value", "message"), OPTION_MESSAGES)
def test_bad_options_are_refused_in_one_place(option: str, value: object, message: str) -> None:
    data = workbook_bytes(sheet_xml(row(1, cell("A1", "1"))))
    for call in (lambda: sheetmill.convert(data, **{option: value}), lambda: _native.Options(**{option: value})):
        with pytest.raises(ValueError) as caught:
            call()
        assert type(caught.value) is ValueError
        assert str(caught.value) == message


def test_the_options_record_reads_back_what_it_was_given() -> None:
    class Text(str):
        pass

    given = {
        "dates": "iso", "values": "formatted", "layout": "rectangle", "delimiter": "\t", "quoting": "all",
        "lineterminator": "\r\n", "bom": True, "numbers": "shortest",
    }
    options = _native.Options(**given)
    assert {name: getattr(options, name) for name in given} == given
    # A str subclass equal to a choice is that choice, as the package took it.
    assert _native.Options(layout=Text("rectangle"), dates=Text("iso")).layout == "rectangle"
    assert sheetmill.convert(workbook_bytes(sheet_xml(row(1, cell("A1", "1")))), **given) == b'\xef\xbb\xbf"1"\r\n'


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        (["-d", "tab"], b"1.0\t\t3\n\t\t\n\t2\t\n"),
        (["-d", "\\t"], b"1.0\t\t3\n\t\t\n\t2\t\n"),
        (["--delimiter", "\t"], b"1.0\t\t3\n\t\t\n\t2\t\n"),
        (["-d", ";", "--crlf", "--bom"], b"\xef\xbb\xbf1.0;;3\r\n;;\r\n;2;\r\n"),
        (["--quoting", "all"], b'"1.0","","3"\n"","",""\n"","2",""\n'),
        (["--layout", "cells"], b"1.0,,3\n,2\n"),
        (["--numbers", "shortest"], b"1,,3\n,,\n,2,\n"),
    ],
)
def test_command_options(tmp_path: Path, arguments: list[str], expected: bytes) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(row(1, cell("A1", "1.0"), cell("C1", "3")) + row(3, cell("B3", "2")))))
    done = subprocess.run(
        [sys.executable, "-m", "sheetmill", str(path), *arguments], capture_output=True, timeout=60, check=False
    )
    assert (done.returncode, done.stderr, done.stdout) == (0, b"", expected)


@pytest.mark.parametrize("delimiter", ["", "ab", '"', "\n", "é"])
def test_command_refuses_a_bad_delimiter(tmp_path: Path, delimiter: str) -> None:
    done = subprocess.run(
        [sys.executable, "-m", "sheetmill", str(tmp_path / "none.xlsx"), "-d", delimiter],
        capture_output=True,
        timeout=60,
        check=False,
    )
    assert done.returncode == 2
    assert b"--delimiter" in done.stderr and b"ASCII character" in done.stderr


def test_cells_layout_keeps_the_dimension_out(tmp_path: Path) -> None:
    # The dimension is a hint for the rectangle only: the compact form
    # neither reads nor needs it, and a wrong one changes nothing there.
    rows = row(2, cell("C2", "32"))
    for dimension in DIMENSIONS:
        path = tmp_path / f"{dimension}.xlsx"
        path.write_bytes(workbook_bytes(grid_sheet(rows, 3, dimension)))
        assert sheetmill.convert(path, layout="cells") == b",,32\n"


def test_dimension_read_from_a_prefixed_sheet(tmp_path: Path) -> None:
    xml = sheet_xml('<x:row r="1"><x:c r="B1"><x:v>1</x:v></x:c></x:row>', prefix="x")
    xml = xml.replace(b"<x:sheetData>", b'<x:dimension ref="A1:B1"/><x:sheetData>')
    path = tmp_path / "prefixed.xlsx"
    with zipfile.ZipFile(io.BytesIO(workbook_bytes(xml))) as archive:
        assert b"x:dimension" in archive.read(SHEET)
    path.write_bytes(workbook_bytes(xml))
    assert sheetmill.convert(path) == b",1\n"


MEMORY_SCRIPT = """
import resource, sys
import sheetmill
sys.path.insert(0, sys.argv[1])
from workbooks import sheet_xml, workbook_bytes

rows = "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="XFD{i}"><v>1</v></c></row>' for i in range(1, 3001))
# A dimension far too small: the CSV (47 MiB of commas) is made twice.
book = workbook_bytes(sheet_xml(rows).replace(b"<sheetData>", b'<dimension ref="A1:B2"/><sheetData>'))

class Discard:
    size = 0
    def write(self, data):
        self.size += len(data)
        return len(data)

sheetmill.convert(workbook_bytes(sheet_xml(rows[:2000])))  # warm-up: threads, pools
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
target = Discard()
written = sheetmill.convert_to(book, target)
assert written == target.size > 40 << 20, (written, target.size)
assert sheetmill.convert_to(book, sys.argv[2]) == written
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def test_a_wrong_dimension_keeps_convert_to_in_bounded_memory(tmp_path: Path) -> None:
    # A file object gets the CSV through a spool on disk and a path through
    # its temporary file, so the peak stays near the pieces, not the CSV.
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT, str(Path(__file__).parent), str(tmp_path / "out.csv")],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    grown_kib = int(done.stdout)
    assert grown_kib < 24 * 1024


@pytest.mark.parametrize("window", [0, 64], ids=["one window", "the gap between windows"])
def test_a_long_gap_stops_when_cancelled(window: int) -> None:
    # A million blank lines of 16,384 fields: written by the scan within one
    # window, or before the second window's first row when its scan could
    # not know them; either way a cancel stops it within a few pieces.
    archive = workbook_bytes(sheet_xml(row(1, cell("A1", "1")) + row(1048576, cell("XFD1048576", "2"))))
    token = _native.Cancel()
    pieces: list[int] = []

    def write(piece: bytes) -> None:
        pieces.append(len(piece))
        if len(pieces) == 5:
            token.cancel()

    with pytest.raises(_native.Cancelled):
        _native.convert(
            archive, SHEET, None, None, False, None, write, 2, window, 1 << 16, cancel=token,
            options=_native.Options(layout="rectangle"), width=16384, rewind=lambda: None,
        )
    assert 5 <= len(pieces) < 50


def test_a_dimension_too_wide_for_max_bytes_is_measured(tmp_path: Path) -> None:
    # The dimension claims 16,384 columns: padded to it, the CSV passes the
    # cap that the true CSV meets, so the width is measured and the CSV made
    # at that width, whatever the destination.
    rows = "".join(row(i, cell(f"A{i}", str(i)), cell(f"B{i}", "2")) for i in range(1, 101))
    book = workbook_bytes(sheet_xml(rows).replace(b"<sheetData>", b'<dimension ref="A1:XFD100"/><sheetData>'))
    expected = "".join(f"{i},2\n" for i in range(1, 101)).encode()
    assert sheetmill.convert(book, max_bytes=len(expected)) == expected
    assert sheetmill.convert_to(book, tmp_path / "out.csv", max_bytes=len(expected)) == len(expected)
    assert (tmp_path / "out.csv").read_bytes() == expected
    recorder = Recorder()
    assert sheetmill.convert_to(book, recorder, max_bytes=len(expected)) == len(expected)
    assert b"".join(recorder.pieces) == expected
    with pytest.raises(sheetmill.OutputTooLarge):
        sheetmill.convert(book, max_bytes=len(expected) - 1)
