"""The worksheet chunk scanner and the split into parallel chunks."""

from __future__ import annotations

import pytest

import _sheetmill_testing as core

TABLE = [b"x", b"a,b"]

# (chunk XML, CSV written) with shared string 0 = x and 1 = a,b.
CHUNKS = [
    ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>2.5</v></c></row>', "x,,2.5\n"),
    ('<row r="1"><c r="B1" t="s"><v>1</v></c></row>', ',"a,b"\n'),
    ('<row r="1"><c r="A1"><v>1</v></c></row><row r="4"><c r="A4"><v>4</v></c></row>', "1\n4\n"),
    ('<row r="2" spans="1:3"/>', "\n"),
    ('<row r="2"></row>', "\n"),
    ('<row r="1"><c><v>1</v></c><c><v>2</v></c></row>', "1,2\n"),
    ('<row r="1"><c r="A1"><v>1</v></c><c r="D1" s="3"/></row>', "1,,,\n"),
    ('<row r="1"><c r="B1" t="b"><v>1</v></c><c r="C1" t="b"><v>0</v></c></row>', ",TRUE,FALSE\n"),
    ('<row r="1"><c r="A1" t="inlineStr"><is><t>Tom &amp; Jerry</t></is></c></row>', "Tom & Jerry\n"),
    ('<row r="1"><c r="A1" t="s"><v>7</v></c><c r="B1"><v>1</v></c></row>', ",1\n"),
    ('<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>2</v></c></row>', ",12\n"),
    ('<row r="1"><c r="AA1"><v>9</v></c></row>', "," * 26 + "9\n"),
    # column letters in either case
    ('<row r="1"><c r="a1"><v>9</v></c></row>', "9\n"),
    ('<row r="1"><c r="d1"><v>9</v></c></row>', ",,,9\n"),
    ('<row r="7"><c r="aA7"><v>9</v></c><c r="Ab7"><v>8</v></c></row>', "," * 26 + "9,8\n"),
    ('<row r="1"><c r="xfd1"><v>1</v></c></row>', "," * 16383 + "1\n"),
    ('<row r="1"><c r="B1"><v>1</v></c><c r="xfe1"><v>2</v></c></row>', ",1,2\n"),
    ('<row r="1"><c r="C1"><v>1</v></c><c r="@1"><v>2</v></c><c r="[1"><v>3</v></c></row>', ",,1,2,3\n"),
    ('<row r="1"><c r="A1" t="e"><v>#DIV/0!</v></c></row>', "#DIV/0!\n"),
    ("", ""),
    ('<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>12', "1,"),
    # formula cells keep their cached value; white space hides nothing
    ('<row r="1"><c r="A1"><f>1+1</f><v>2</v></c><c r="B1"><v>3</v></c></row>', "2,3\n"),
    ('<row r="1"><c r="A1">\n  <v>2</v>\n</c></row>', "2\n"),
    ('<row r="1"><c r="A1"><f t="shared" ref="A1:A9" si="0">B1*2</f><v>4</v></c>'
     '<c r="B1"><f t="shared" si="0"/><v>6</v></c></row>', "4,6\n"),
    ('<row r="1"><c r="A1">\n <f>NOW()</f>\n <v>46000.5</v></c></row>', "46000.5\n"),
    ('<row r="1"><c r="A1"><f>A2</f></c><c r="B1"><v>1</v></c></row>', ",1\n"),
    # a formula's string result is text, not a shared-string number
    ('<row r="1"><c r="A1" t="str"><f>"a"&amp;"b"</f><v>ab, c</v></c></row>', '"ab, c"\n'),
    ('<row r="1"><c r="A1" t="str"><v>0</v></c></row>', "0\n"),
    ('<row r="1"><c r="A1" t="b"><v></v></c></row>', "FALSE\n"),
    # only </row> ends a line
    ('<row r="1"><c r="A1"><v>1</v></c></row><rowBreaks count="1"><brk id="1"/></rowBreaks>', "1\n"),
    ('<row r="1"><c r="A1"><v>1</v></c></row><rowBreaks count="1"/>', "1\n"),
    ('<row r="1"><c r="A1" t="inlineStr"><is><r><t>a</t></r><r><rPr><b/></rPr><t>b</t></r></is></c>'
     '<c r="B1"><v>2</v></c></row>', "ab,2\n"),
    ('<row r="1"><c r="A1" t="inlineStr"><is><t>x</t><rPh><t>y</t></rPh></is></c></row>', "x\n"),
    ('<row r="1"><c r="A1" t="inlineStr"><is><r><t>a,</t></r><r><t>"b"</t></r></is></c></row>', '"a,""b"""\n'),
    ('<row r="1"><c r="A1" t="inlineStr"><is/></c><c><v>1</v></c></row>', ",1\n"),
    # columns stop at XFD: letters beyond it count as no reference
    ('<row r="1"><c r="XFD1"><v>1</v></c></row>', "," * 16383 + "1\n"),
    ('<row r="1"><c r="A1"><v>1</v></c><c r="XFE1"><v>2</v></c></row>', "1,2\n"),
    ('<row r="1"><c r="ZZZZ1"><v>1</v></c><c r="ZZZZZZZZZZZZZZZZZZZZ1"><v>2</v></c></row>', "1,2\n"),
    ('<row r="1"><c r="B1"><v>1</v></c><c r="AAAAAAAA1"><v>2</v></c></row>', ",1,2\n"),
    # a shared-string index is digits, with white space around them; anything
    # else, and anything beyond the table, names no item
    ('<row><c t="s"><v> 1 </v></c></row>', '"a,b"\n'),
    ('<row><c t="s"><v>\t\n1\r\n</v></c></row>', '"a,b"\n'),
    ('<row><c t="s"><v>0001</v></c></row>', '"a,b"\n'),
    ('<row><c t="s"><v> +1</v></c></row>', "\n"),
    ('<row><c t="s"><v>1x</v></c><c t="s"><v>1 1</v></c><c t="s"><v>1.0</v></c></row>', ",,\n"),
    ('<row><c t="s"><v></v></c><c r="B1"><v>5</v></c></row>', ",5\n"),
    ('<row><c t="s"><v/></c><c t="s"><v /></c><c t="s"><v>  </v></c></row>', ",,\n"),
    ('<row><c t="s"><v>\f1</v></c><c t="s"><v>\x0b1</v></c></row>', ",\n"),
    ('<row><c t="s"><v>1099511627776</v></c></row>', "\n"),  # 2^40 does not wrap to 0
    ('<row><c t="s"><v>4294967296</v></c></row>', "\n"),
    ('<row><c t="s"><v>-1</v></c></row>', "\n"),
    ('<row><c t="s"><v>99999999999999999999999</v></c></row>', "\n"),
    ('<row><c t="s"><v>abc</v></c></row>', "\n"),
    ('<row><c t="s"><v>4294967295</v></c></row>', "\n"),
    ('<row><c t="s"><v>00000000000000000000001</v></c></row>', '"a,b"\n'),
    # a tab after the name is white space like a blank; other names are not cells
    ('<row><c\tr="A1"><v>1</v></c><c><v>2</v></c></row>', "1,2\n"),
    ('<row><col><v>1</v></col><c><v>2</v></c></row>', "2\n"),
    # a later attribute overrides an earlier one; values of others are scanned too
    ('<row><c r="A1" r="C1"><v>1</v></c></row>', ",,1\n"),
    ('<row><c r="A1" t="b" t="s"><v>1</v></c></row>', '"a,b"\n'),
    ('<row><c t=""><v>5</v></c></row>', "5\n"),
    ('<row><c r=""><v>5</v></c><c r="A1"><v>6</v></c></row>', "56\n"),
    # a value element with attributes is a value element
    ('<row><c><v xml:space="preserve">5</v></c></row>', "5\n"),
    # cut short anywhere: what was written stays, no line feed is added
    ('<row><c r="B1"', ""),
    ('<row><c r="B1"><v>1</v>', ",1"),
    ('<row><c r="B1"><f>1', ","),
    ('<row><c><is><t>a</t>', ""),
    ('<row r="1"', ""),
]


@pytest.mark.parametrize("xml, csv", CHUNKS)
def test_scan_chunk(xml, csv):
    assert core.scan_chunk(xml.encode(), TABLE) == csv.encode(), xml


def test_without_a_table_shared_cells_write_their_index():
    xml = b'<row r="1"><c r="A1" t="s"><v>3</v></c></row>'
    assert core.scan_chunk(xml, None) == b"3\n"
    assert core.scan_chunk(xml, []) == b"3\n"
    # ... only when it is one: no text, or text that is no index, is nothing
    for value in (b"<v/>", b"<v></v>", b"<v>abc</v>", b"<v>-1</v>", b"<v>3x</v>", b"<v>4294967296</v>"):
        xml = b'<row r="1"><c r="A1" t="s">' + value + b'</c><c r="B1"><v>1</v></c></row>'
        assert core.scan_chunk(xml, None) == b",1\n", value
        assert core.scan_chunk(xml, []) == b",1\n", value


def test_shared_strings_are_decoded_when_written():
    table = [b"Tom &amp; Jerry", b"1&#44;5", b"line_x000A_break", b"&lt;&gt;"]
    xml = b"<row>" + b"".join(b'<c t="s"><v>%d</v></c>' % i for i in range(4)) + b"</row>"
    assert core.scan_chunk(xml, table) == b'Tom & Jerry,"1,5","line\nbreak",<>\n'


def test_numbers_are_never_unescaped():
    xml = b'<row><c><v>_x0041_</v></c><c t="e"><v>_x0041_</v></c><c t="str"><v>_x0041_</v></c></row>'
    assert core.scan_chunk(xml, TABLE) == b"_x0041_,_x0041_,A\n"


ROW_STARTS = [
    # (XML, offset of the first row start)
    (b"<row>abcdef", 0),
    (b"<row/>abcdef", 0),
    (b"<row r='1'>", 0),
    (b"<rows><row >xx", 6),
    (b"<row\nr='1'><row>x", 0),  # a line break ends the name as a blank does
    (b"<rowx><row>x", 6),
    (b"<rowBreaks/><row>x", 12),
    (b"<w><x:row>xy", 12),  # no prefix on the root: a prefixed row is no row
    (b"<x:w><x:row>xy", 5),  # the root's prefix makes it one
    (b"abc<row>", 8),  # the last five bytes: too close to the end
    (b"abc<row>x", 3),
    (b"", 0),
]


@pytest.mark.parametrize("xml, offset", ROW_STARTS)
def test_find_row_start(xml, offset):
    assert core.find_row_start(xml) == offset, xml


@pytest.mark.parametrize("hardware, workers", [(0, 4), (1, 1), (2, 2), (16, 16), (17, 16), (32, 16)])
def test_worker_count(hardware, workers):
    assert core.worker_count(hardware) == workers


def _rows(n):
    return "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="C{i}" t="s"><v>{i % 2}</v></c></row>'
                   for i in range(1, n + 1)).encode()


def test_split_moves_targets_to_row_starts():
    head = b"<worksheet><sheetData>"
    xml = head + _rows(10) + b"</sheetData></worksheet>"
    for workers in (1, 2, 3, 7, 16):
        bounds = core.split_chunks(xml, workers)
        assert len(bounds) == workers + 1
        assert bounds[0] == len(head) and bounds[-1] == xml.index(b"</sheetData>")
        assert bounds == sorted(bounds)
        assert all(xml.startswith(b"<row ", b) for b in bounds[:-1] if b < bounds[-1])


def test_sheet_without_rows_or_with_one_row():
    empty = b"<worksheet><sheetData/></worksheet>"
    assert core.split_chunks(empty, 4) == [len(empty)] * 5
    assert core.convert_sheet(empty, None, 4) == b""
    one = b"<worksheet><sheetData>" + _rows(1) + b"</sheetData></worksheet>"
    assert core.convert_sheet(one, TABLE, 8) == b"1,,a,b\n".replace(b"a,b", b'"a,b"')


def test_worker_count_does_not_change_the_result():
    xml = b"<worksheet><sheetData>" + _rows(5000) + b"</sheetData><rowBreaks count='1'/></worksheet>"
    expected = "".join(f'{i},,{"x" if i % 2 == 0 else chr(34) + "a,b" + chr(34)}\n' for i in range(1, 5001))
    for workers in (1, 2, 3, 5, 7, 16):
        assert core.convert_sheet(xml, TABLE, workers) == expected.encode(), workers
    assert core.convert_sheet(xml, TABLE, 0) == expected.encode()
