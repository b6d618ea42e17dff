"""Every scan path writes what the reference scan writes.

The block paths classify the sheet's XML 64 bytes at a time, four blocks per
stretch, each stretch starting where the scan stands when it leaves the last;
their faults would sit where a tag, a quote, an '&' or a long run crosses a
block's or a stretch's edge. Each row below is moved across those
edges by white space before it, which changes nothing in the CSV, so every
placement must give the row's expected CSV on every path.
"""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from sheetmill import _native
from workbooks import sheet_xml, sst_xml, zip_members

SHEET = "xl/worksheets/sheet1.xml"
STRINGS = "xl/sharedStrings.xml"
TABLE = sst_xml(["<t>plain</t>", '<t>say "hi"</t>', "<t>a,b</t>"])
PATHS = _native.scan_paths()

# (rows inside sheetData, the CSV the default layout writes).
CASES = [
    # Tags and references of every usual cell kind.
    (
        '<row r="1"><c r="B1" t="s"><v>1</v></c><c r="C1"><v>3.5</v></c><c r="E1" t="b"><v>1</v></c></row>',
        b',"say ""hi""",3.5,,TRUE\n',
    ),
    # A quote, '&' and a delimiter inside text, inline and as a value.
    (
        '<row><c t="inlineStr"><is><t>say "hi" &amp; bye</t></is></c><c t="str"><v>a&amp;b,c</v></c></row>',
        b'"say ""hi"" & bye","a&b,c"\n',
    ),
    # Runs longer than a block, plain and ending in a byte to quote.
    ('<row><c t="str"><v>' + "x" * 150 + "</v></c><c><v>" + "7" * 130 + "</v></c></row>", b"x" * 150 + b"," + b"7" * 130 + b"\n"),
    ('<row><c t="str"><v>' + "y" * 100 + ",</v></c></row>", b'"' + b"y" * 100 + b',"\n'),
    # A formula before the value, and a value whose text holds '>'.
    ('<row><c r="A1"><f>SUM(A2:A3)&gt;0</f><v>6</v></c><c t="str"><v>1 &gt; 0</v></c></row>', b"6,1 > 0\n"),
    # A comment holding a cell, and a processing instruction, between cells.
    (
        '<row><c r="A1"><v>1</v></c><!-- <c r="B1"><v>2</v></c> --><?pi <c?><c r="C1"><v>3</v></c></row>',
        b"1,,3\n",
    ),
    # White space around '=' and before '>', single quotes.
    ("<row r = \"2\" ><c  r = \"D2\"  t = 'b' ><v>1</v></c><c r='E2' t='s'><v>2</v></c></row>", b",,,TRUE,\"a,b\"\n"),
    # Self-closed rows, cells and values.
    ('<row r="3"/><row r="5"><c r="A5"/><c r="B5"><v/></c><c r="C5"><v>x</v></c></row>', b"\n,,x\n"),
    # CDATA in a value.
    ('<row><c t="str"><v><![CDATA[a<b>"c"]]></v></c></row>', b'"a<b>""c"""\n'),
]

# Options that take the other scanner modes: the rectangle, a dialect with
# numbers respelled, dates.
OPTIONS = [
    {},
    {"layout": "rectangle"},
    {"layout": "rectangle", "numbers": "shortest"},
    {"delimiter": ";", "quoting": "all", "lineterminator": "\r\n", "numbers": "shortest"},
]

# White space before the row: every offset within a block, twice, and
# placements after a kilobyte of blank space, read in stretches of its own.
PADS = [*range(0, 130), *range(1000, 1030)]


def convert(archive: bytes, path: str, **options: object) -> bytes:
    result = _native.convert(archive, SHEET, STRINGS, None, False, None, None, 1, scan_path=path, **options)
    assert isinstance(result, bytes)
    return result


@pytest.mark.parametrize("rows, expected", CASES)
def test_every_placement_on_every_path(rows: str, expected: bytes) -> None:
    for pad in PADS:
        archive = zip_members([(SHEET, sheet_xml(" " * pad + rows)), (STRINGS, TABLE)])
        for path in PATHS:
            assert convert(archive, path) == expected, (pad, path)


@pytest.mark.parametrize("options", OPTIONS, ids=repr)
@pytest.mark.parametrize("rows, expected", CASES)
def test_every_mode_equals_the_reference(rows: str, expected: bytes, options: dict[str, object]) -> None:
    for pad in range(0, 70, 3):
        archive = zip_members([(SHEET, sheet_xml("\n" * pad + rows * 3)), (STRINGS, TABLE)])
        reference = convert(archive, "scalar", **options)
        for path in PATHS:
            assert convert(archive, path, **options) == reference, (pad, path)


def test_cut_rows_end_alike() -> None:
    # The sheet's XML ends inside a value, a tag and an attribute's quote:
    # the scan stops quietly at the same byte on every path.
    full = '<row r="1"><c r="A1" t="str"><v>' + "z" * 90 + '</v></c><c r="B1"><v>12</v></c></row>'
    for cut in range(len(full) - 40, len(full)):
        xml = sheet_xml("").replace(b"</sheetData></worksheet>", b"") + full[:cut].encode()
        archive = zip_members([(SHEET, xml), (STRINGS, TABLE)])
        outputs = {path: convert(archive, path) for path in PATHS}
        assert len(set(outputs.values())) == 1, (cut, outputs)


def test_dates_equal_the_reference() -> None:
    rows = "".join(f'<row><c r="A{i}" s="{i % 3}"><v>{45000 + i}.25</v></c><c t="str"><v>"q"</v></c></row>' for i in range(1, 60))
    archive = zip_members([(SHEET, sheet_xml(rows)), (STRINGS, TABLE)])
    kinds = bytes([0, 1, 3])
    outputs = {
        path: _native.convert(archive, SHEET, STRINGS, kinds, False, None, None, 1, scan_path=path)
        for path in PATHS
    }
    assert b"2023-" in outputs["scalar"]
    assert len(set(outputs.values())) == 1


def test_paths_and_their_names() -> None:
    assert PATHS[0] == "scalar" and "sse2" in PATHS
    assert _native.scan_path() in PATHS
    with pytest.raises(ValueError, match="scan_path"):
        convert(zip_members([(SHEET, sheet_xml(""))]), "mmx")


@pytest.mark.parametrize("named", ["scalar", "sse2", "avx2", "avx512", "mmx", ""])
def test_the_environment_chooses_the_path(named: str) -> None:
    # A path the CPU lacks, or no known path, leaves the default.
    default = subprocess.run(
        [sys.executable, "-c", "from sheetmill import _native; print(_native.scan_path())"],
        env={k: v for k, v in os.environ.items() if k != "SHEETMILL_SCAN_PATH"},
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    chosen = subprocess.run(
        [sys.executable, "-c", "from sheetmill import _native; print(_native.scan_path())"],
        env={**os.environ, "SHEETMILL_SCAN_PATH": named},
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    assert chosen == (named if named in PATHS else default)
