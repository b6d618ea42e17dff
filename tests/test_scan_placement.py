"""Rows placed at every offset of the scan's probes write what they always write.

The scan searches the sheet's XML 16 bytes at a time (the next '<', the end of
a value's text and whether it holds a byte to quote); its faults would sit
where a tag, a quote, an '&' or a long run crosses a probe's edge or the end
of the buffer. Each row below is moved across those edges by white space
before it, which changes nothing in the CSV, so every placement must give the
row's expected CSV.
"""

from __future__ import annotations

import pytest

from sheetmill import _native
from workbooks import sheet_xml, sst_xml, zip_members

SHEET = "xl/worksheets/sheet1.xml"
STRINGS = "xl/sharedStrings.xml"
TABLE = sst_xml(["<t>plain</t>", '<t>say "hi"</t>', "<t>a,b</t>"])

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

# White space before the row: every offset within four probes, twice, and
# placements after a kilobyte of blank space.
PADS = [*range(0, 130), *range(1000, 1030)]


def convert(archive: bytes) -> bytes:
    result = _native.convert(archive, SHEET, STRINGS, None, False, None, None, 1)
    assert isinstance(result, bytes)
    return result


@pytest.mark.parametrize("rows, expected", CASES)
def test_every_placement(rows: str, expected: bytes) -> None:
    for pad in PADS:
        archive = zip_members([(SHEET, sheet_xml(" " * pad + rows)), (STRINGS, TABLE)])
        assert convert(archive) == expected, pad


def test_cut_rows_end_quietly() -> None:
    # The sheet's XML ends inside a value, a tag and an attribute's quote:
    # the scan stops quietly, having written a beginning of the row's CSV.
    full = '<row r="1"><c r="A1" t="str"><v>' + "z" * 90 + '</v></c><c r="B1"><v>12</v></c></row>'
    for cut in range(len(full) - 40, len(full)):
        xml = sheet_xml("").replace(b"</sheetData></worksheet>", b"") + full[:cut].encode()
        archive = zip_members([(SHEET, xml), (STRINGS, TABLE)])
        assert (b"z" * 90 + b",12\n").startswith(convert(archive)), cut
