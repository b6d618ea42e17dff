"""Elements bound to a namespace prefix, as the .NET Open XML SDK writes them."""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET

import pytest

import _sheetmill
import _sheetmill_testing as core
import sheetmill
from test_scanner import CHUNKS, TABLE
from test_text import SHARED_STRINGS
from workbooks import sheet_xml, sst_xml, workbook_bytes, write_workbook


def prefixed(xml: bytes, prefix: bytes = b"x") -> bytes:
    """Every element name of `xml` given the prefix; attributes stay as they are."""
    return re.sub(rb"<(/?)([A-Za-z])", rb"<\1" + prefix + rb":\2", xml)


@pytest.mark.parametrize("xml, csv", CHUNKS)
def test_prefixed_sheets_convert_like_unprefixed_ones(xml, csv):
    plain = b"<worksheet><sheetData>" + xml.encode()
    for prefix in (b"x", b"main", b"s1"):
        for workers in (1, 3):
            assert core.convert_sheet(prefixed(plain, prefix), TABLE, workers) == csv.encode(), (prefix, xml)


@pytest.mark.parametrize("member, items", SHARED_STRINGS)
def test_prefixed_shared_strings(member, items):
    if member.startswith(b"<sst"):
        assert core.parse_shared_strings(prefixed(member)) == items, member


@pytest.mark.parametrize("xml, prefix", [
    (b'<?xml version="1.0"?>\n<x:worksheet xmlns:x="urn:a">', b"x:"),
    (b'<?xml version="1.0"?><!-- made by hand --><worksheet xmlns="urn:a">', b""),
    (b"<!DOCTYPE x><ab:sst>", b"ab:"),
    (b"<!-- <a:b> --><x:sst>", b"x:"),  # tags inside comments and instructions are no root
    (b"<?pi <a:b> ?><sst>", b""),
    (b"<!-- never closed <x:sst>", b""),
    (b"<worksheet xmlns:x='urn:a'><x:row>", b""),
    (b"<" + b"p" * 40 + b":worksheet>", b""),  # longer than any real prefix
    (b"no markup", b""),
    (b"", b""),
])
def test_root_prefix(xml, prefix):
    assert core.root_prefix(xml) == prefix


def test_only_the_roots_prefix_is_recognised():
    # An unprefixed sheet ignores prefixed rows, and a prefixed one ignores plain rows.
    rows = b'<row><c><v>1</v></c></row><y:row><y:c><y:v>2</y:v></y:c></y:row>'
    assert core.convert_sheet(b"<worksheet><sheetData>" + rows, None, 2) == b"1\n"
    assert core.convert_sheet(b"<y:worksheet><y:sheetData>" + rows, None, 2) == b"2\n"


def test_prefixed_workbook(tmp_path):
    rows = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
            '<c r="C1"><f>1+1</f><v>2</v></c><c r="D1" t="b"><v>1</v></c></row>'
            '<row r="3"><c r="B3" t="inlineStr"><is><r><t>in</t></r><r><rPr><b/></rPr><t>line</t></r></is></c></row>')
    items = ["<t>plain</t>", "<r><t>rich, </t></r><r><t>text</t></r><rPh><t>ignored</t></rPh>"]
    expected = b'plain,"rich, text",2,TRUE\n,inline\n'
    plain = write_workbook(tmp_path / "plain.xlsx", sheet_xml(rows), sst_xml(items))
    assert _sheetmill.convert(plain) == expected
    pre = write_workbook(tmp_path / "prefixed.xlsx",
                         sheet_xml(prefixed(rows.encode()), prefix="x"),
                         sst_xml([prefixed(i.encode()) for i in items], prefix="x"))
    assert _sheetmill.convert(pre) == expected


MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
STRICT_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main"
LONG = "p" * 40

# Root start tags that bind the main namespace in hostile ways, each beside
# the CSV of its rows: the one walk over the root's bindings finds the
# sheetData (and, for a rectangle, the dimension) that an XML parser finds.
ROOT_BINDINGS = [
    pytest.param(f'<m:worksheet xmlns:m="{MAIN_NS}">', "m:", "1,2\n", id="prefixed"),
    pytest.param(f'<m:worksheet xmlns:m="{STRICT_NS}">', "m:", "1,2\n", id="strict"),
    pytest.param(f'<xm:macrosheet a="1>2" xmlns="{MAIN_NS}" xmlns:xm="urn:other">', "", "1,2\n",
                 id="gt-in-a-value-before-the-binding"),
    pytest.param(f'<xm:macrosheet xmlns:{LONG}="{MAIN_NS}" xmlns="{MAIN_NS}" xmlns:xm="urn:other">', "", "1,2\n",
                 id="too-long-prefix-then-default"),
    pytest.param(f"<xm:macrosheet xmlns:m = '{MAIN_NS}'\txmlns:xm='urn:other'>", "m:", "1,2\n",
                 id="spaces-and-single-quotes"),
    pytest.param(f'<m:worksheet xmlns:m="{MAIN_NS}" xmlns:n="{MAIN_NS}">', "n:", "1,2\n",
                 id="rows-under-the-second-binding"),
]


def _rows_by_parser(sheet: bytes) -> str:
    """The control: the values of the main namespace's sheetData rows as an
    XML parser reads them."""
    root = ET.fromstring(sheet)
    lines = []
    for ns in (MAIN_NS, STRICT_NS):
        for data in root.findall(f"{{{ns}}}sheetData"):
            for row in data.findall(f"{{{ns}}}row"):
                lines.append(",".join(v.text or "" for v in row.iter(f"{{{ns}}}v")) + "\n")
    return "".join(lines)


@pytest.mark.parametrize(("root", "prefix", "csv"), ROOT_BINDINGS)
def test_the_root_bindings_find_the_rows(root: str, prefix: str, csv: str) -> None:
    name = root[1 : root.index(" ")]
    rows = (f'<{prefix}dimension ref="A1:B1"/><{prefix}sheetData><{prefix}row r="1">'
            f'<{prefix}c r="A1"><{prefix}v>1</{prefix}v></{prefix}c><{prefix}c r="B1"><{prefix}v>2</{prefix}v>'
            f"</{prefix}c></{prefix}row></{prefix}sheetData></{name}>")
    sheet = (root + rows).encode()
    assert _rows_by_parser(sheet) == csv
    data = workbook_bytes(sheet)
    for layout in ("cells", "rectangle"):
        assert sheetmill.convert(data, layout=layout, dates="serial") == csv.encode(), layout
