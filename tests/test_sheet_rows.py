"""Which rows and texts a sheet holds, as an XML reader sees them, in every layout.

Each case is a small workbook beside the CSV of `_sheetmill`, of the package's
cells layout and of its rectangle; the archives are built member by member and
the worksheet XML is checked against an XML parser where it is well-formed.
"""

from __future__ import annotations

import random
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import _sheetmill
import sheetmill
from sheetmill import _native
from workbooks import MAIN_NS, sst_xml, workbook_bytes

STRICT_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main"
DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
SHEET = "xl/worksheets/sheet1.xml"


def worksheet(body: str, root: str = f'<worksheet xmlns="{MAIN_NS}">', end: str = "</worksheet>") -> bytes:
    # Lone surrogates in `body` stand for raw bytes that are not UTF-8.
    return (DECLARATION + root + body + end).encode("utf-8", "surrogateescape")


def data(rows: str) -> bytes:
    return worksheet(f"<sheetData>{rows}</sheetData>")


def c(ref: str, value: str, t: str = "") -> str:
    kind = f' t="{t}"' if t else ""
    return f'<c r="{ref}"{kind}><v>{value}</v></c>'


TWO = sst_xml(["<t>x</t>", "<t>y</t>"])
EMPTY_TABLE = (DECLARATION + f'<sst xmlns="{MAIN_NS}" count="0" uniqueCount="0"/>').encode()
TINY_TABLE = b"<sst><si><t>p</t></si><si><t>q</t></si></sst>"  # 64 bytes or less
MISSING = None

# (what, worksheet, shared strings, _sheetmill, layout="cells", rectangle)
CASES = [
    # shared-string indices: empty or not a number is no item, in both
    ("empty index", data(f'<row r="1"><c r="A1" t="s"><v/></c>{c("B1", "1", "s")}</row>'), TWO, ",y\n", ",y\n", ",y\n"),
    ("empty index, end tag", data(f'<row r="1"><c r="A1" t="s"><v></v></c>{c("B1", "0", "s")}</row>'), TWO,
     ",x\n", ",x\n", ",x\n"),
    ("indices that are no number",
     data('<row r="1">' + c("A1", "abc", "s") + c("B1", " 1 ", "s") + c("C1", "-1", "s") + c("D1", "1x", "s")
          + c("E1", "4294967296", "s") + c("F1", "0", "s") + "</row>"), TWO, ",y,,,,x\n", ",y,,,,x\n", ",y,,,,x\n"),
    # an index that names no item: the raw module writes the digits when the
    # table is missing or too small to be read; the package never does (and
    # an empty field extends no rectangle)
    ("table without items", data(f'<row r="1">{c("A1", "0", "s")}{c("B1", "1", "s")}</row>'), EMPTY_TABLE,
     "0,1\n", ",\n", ""),
    ("no table", data(f'<row r="1">{c("A1", "0", "s")}{c("B1", "1", "s")}</row>'), MISSING, "0,1\n", ",\n", ""),
    ("tiny table", data(f'<row r="1">{c("A1", "0", "s")}{c("B1", "1", "s")}{c("C1", "2", "s")}</row>'), TINY_TABLE,
     "0,1,2\n", "p,q,\n", "p,q\n"),
    ("no table, index not a number", data(f'<row r="1"><c r="A1" t="s"><v/></c>{c("B1", "x", "s")}{c("C1", "7")}</row>'),
     MISSING, ",,7\n", ",,7\n", ",,7\n"),
    # column letters in either case
    ("lower-case references", data(f'<row r="1">{c("d1", "4")}</row><row r="2">{c("b2", "6")}{c("aA2", "5")}</row>'),
     TWO, ",,,4\n,6" + "," * 25 + "5\n", ",,,4\n,6" + "," * 25 + "5\n", ",,,4" + "," * 23 + "\n,6" + "," * 25 + "5\n"),
    # only the rows of the root's sheetData
    ("a row in a comment before the first",
     data(f'<!-- <row r="1">{c("A1", "9")}</row> --><row r="2">{c("A2", "2")}</row>'), MISSING, "2\n", "2\n", '""\n2\n'),
    ("a row in an instruction before the first",
     data(f'<?pi <row r="1">{c("A1", "9")}</row> ?>\n<row r="1">{c("B1", "2")}</row>'), MISSING, ",2\n", ",2\n", ",2\n"),
    ("rows in comments between rows",
     data(f'<row r="1">{c("A1", "1")}</row><!-- <row r="2">{c("A2", "9")}</row> -->'
          f'<?x <row r="3"/> ?><row r="2">{c("A2", "2")}</row>'), MISSING, "1\n2\n", "1\n2\n", "1\n2\n"),
    ("a sheetData in a comment before the real one",
     worksheet(f'<!-- <sheetData><row r="1">{c("A1", "9")}</row></sheetData> --><dimension ref="A1"/>'
               f'<sheetData><row r="1">{c("A1", "1")}</row></sheetData>'), MISSING, "1\n", "1\n", "1\n"),
    ("a second sheetData in extLst",
     worksheet(f'<sheetData><row r="1">{c("A1", "1")}</row></sheetData><pageMargins left="0.7"/>'
               f'<extLst><ext uri="{{X}}"><sheetData><row r="2">{c("B2", "9")}</row></sheetData></ext></extLst>'),
     MISSING, "1\n", "1\n", "1\n"),
    ("rows after sheetData", worksheet(f'<sheetData><row r="1">{c("A1", "1")}</row></sheetData><row r="2">'
                                       f'{c("A2", "9")}</row>'), MISSING, "1\n", "1\n", "1\n"),
    ("rows in an element before sheetData",
     worksheet(f'<f:x xmlns:f="urn:f"><row r="1">{c("A1", "9")}</row></f:x><sheetData><row r="2">{c("A2", "2")}</row>'
               "</sheetData>"), MISSING, "2\n", "2\n", '""\n2\n'),
    ("rows of another namespace",
     data(f'<o:row xmlns:o="urn:o" r="1"><o:c r="A1"><o:v>9</o:v></o:c></o:row><row r="1">{c("B1", "1")}</row>'),
     MISSING, ",1\n", ",1\n", ",1\n"),
    ("an empty sheetData", worksheet(f'<sheetData/><extLst><sheetData><row r="1">{c("A1", "9")}</row></sheetData>'
                                     "</extLst>"), MISSING, "", "", ""),
    ("no sheetData", worksheet(f'<row r="1">{c("A1", "9")}</row>'), MISSING, "", "", ""),
    ("the end tag in a CDATA section",
     data(f'<row r="1"><c r="A1" t="str"><v><![CDATA[</sheetData>]]></v></c></row><row r="2">{c("A2", "2")}</row>'),
     MISSING, "</sheetData>\n2\n", "</sheetData>\n2\n", "</sheetData>\n2\n"),
    # a prefix bound to the main namespace, whatever the root's own
    ("a second prefix bound to the main namespace",
     worksheet(f'<y:sheetData><y:row r="1"><y:c r="A1"><y:v>7</y:v></y:c></y:row></y:sheetData>',
               root=f'<worksheet xmlns="{MAIN_NS}" xmlns:y="{MAIN_NS}">'), MISSING, "7\n", "7\n", "7\n"),
    ("the root in another namespace",
     worksheet(f'<y:sheetData><y:row r="1"><y:c r="B1"><y:v>7</y:v></y:c></y:row></y:sheetData>'
               f'<w:sheetData><w:row r="2"><w:c r="A2"><w:v>9</w:v></w:c></w:row></w:sheetData>',
               root=f'<w:worksheet xmlns:w="urn:w" xmlns:y="{MAIN_NS}">', end="</w:worksheet>"),
     MISSING, ",7\n", ",7\n", ",7\n"),
    ("strict namespace, prefixed",
     worksheet(f'<s:sheetData><s:row r="1"><s:c r="A1"><s:v>1</s:v></s:c></s:row></s:sheetData>',
               root=f'<s:worksheet xmlns:s="{STRICT_NS}">', end="</s:worksheet>"), MISSING, "1\n", "1\n", "1\n"),
    # every text written is UTF-8
    ("ill-formed bytes in values and strings",
     data('<row r="1"><c r="A1"><v>1\udcff2</v></c><c r="B1" t="inlineStr"><is><t>caf\udce9</t></is></c>'
          '<c r="C1" t="s"><v>0</v></c><c r="D1" t="str"><v>\udced\udca0\udc80</v></c></row>'),
     sst_xml([b"<t>\xc3(\xe2\x82</t>"]), "1\ufffd2,caf\ufffd,\ufffd(\ufffd,\ufffd\ufffd\ufffd\n",
     "1\ufffd2,caf\ufffd,\ufffd(\ufffd,\ufffd\ufffd\ufffd\n", "1\ufffd2,caf\ufffd,\ufffd(\ufffd,\ufffd\ufffd\ufffd\n"),
    ("references to surrogates",
     data('<row r="1"><c r="A1" t="inlineStr"><is><t>a&#xD800;b</t></is></c><c r="B1" t="s"><v>0</v></c>'
          '<c r="C1"><v>&#57343;</v></c></row>'), sst_xml(["<t>&#xDBFF;&#xDC00;</t>"]),
     "a\ufffdb,\ufffd\ufffd,\ufffd\n", "a\ufffdb,\ufffd\ufffd,\ufffd\n", "a\ufffdb,\ufffd\ufffd,\ufffd\n"),
]


@pytest.mark.parametrize(("what", "sheet", "shared", "raw", "cells", "rectangle"), CASES, ids=[c[0] for c in CASES])
def test_rows_and_texts(tmp_path: Path, what: str, sheet: bytes, shared: bytes | None, raw: str, cells: str,
                        rectangle: str) -> None:
    path = tmp_path / "book.xlsx"
    path.write_bytes(workbook_bytes(sheet, shared))
    assert _sheetmill.convert(path) == raw.encode(), what
    assert sheetmill.convert(path, layout="cells") == cells.encode(), what
    assert sheetmill.convert(path) == rectangle.encode(), what
    # the Python path (a sheet named, dates asked for) reads alike
    assert sheetmill.convert(path, sheet=0, layout="cells", dates="serial") == cells.encode(), what
    for window, workers in [(1, 2), (7, 3)]:
        csv = _native.convert(workbook_bytes(sheet, shared), SHEET, "xl/sharedStrings.xml" if shared else None, None, False,
                              None, None, workers, window, 64, options=_native.Options(layout="cells"))
        assert csv == cells.encode(), (what, window)


def test_the_tables_sheets_are_what_a_parser_reads() -> None:
    # Every well-formed sheet of the table holds, for an XML parser, exactly
    # the rows the package writes: those of the root's main sheetData.
    for what, sheet, _shared, _raw, cells, _rect in CASES:
        try:
            root = ET.fromstring(sheet)
        except ET.ParseError:
            continue
        rows = [row for ns in (MAIN_NS, STRICT_NS) for data in root.findall(f"{{{ns}}}sheetData")
                for row in data.findall(f"{{{ns}}}row")]
        assert len(rows) == cells.count("\n"), what


def comment_heavy_rows(rng: random.Random) -> tuple[str, str]:
    """Rows with comments, instructions and CDATA sections around and in them
    (holding what looks like rows and sheetData's end), and their CSV."""
    parts: list[str] = []
    lines: list[str] = []
    decoys = [
        '<!-- <row r="9"><c r="A9"><v>99</v></c></row> -->',
        '<?pi <row r="9"/> </sheetData> ?>',
        "<!-- </sheetData></worksheet> -->",
        "<!---->",
        "<?x?>",
    ]
    for r in range(1, rng.randint(2, 40)):
        if rng.random() < 0.5:
            parts.append(rng.choice(decoys))
        value = rng.choice(["1", "a]]b", "</row>", "<row>", "</sheetData>"])
        parts.append(f'<row r="{r}"><c r="A{r}" t="str"><v><![CDATA[{value}]]></v></c>')
        if rng.random() < 0.3:
            parts.append(rng.choice(decoys))
        parts.append(f'<c r="B{r}"><v>{r}</v></c></row>')
        lines.append(f"{value},{r}\n")
    return "".join(parts), "".join(lines)


@pytest.mark.parametrize("seed", range(12))
def test_constructs_across_windows(seed: int) -> None:
    # Windows of any size are cut only at row starts outside comments,
    # instructions and CDATA sections, and stop at sheetData's end.
    rng = random.Random(seed)
    rows, csv = comment_heavy_rows(rng)
    sheet = worksheet(f'<!-- <sheetData><row r="1"/></sheetData> --><sheetData>{rows}</sheetData>'
                      f'<extLst><sheetData><row r="1"><c r="A1"><v>9</v></c></row></sheetData></extLst>')
    assert len(ET.fromstring(sheet).findall(f"{{{MAIN_NS}}}sheetData/{{{MAIN_NS}}}row")) == csv.count("\n")
    book = workbook_bytes(sheet)
    for window, workers in [(0, 1), (1, 2), (5, 3), (23, 2), (200, 4)]:
        got = _native.convert(book, SHEET, None, None, False, None, None, workers, window, 64,
                              options=_native.Options(layout="cells"))
        assert got == csv.encode(), (seed, window, workers)
