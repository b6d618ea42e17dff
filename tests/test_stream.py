"""The worksheet converted as a stream of small windows.

Every window size from a few bytes up, and several worker counts, must give
exactly the CSV of the whole-buffer conversion (convert_sheet over the member
inflated whole); failures found half-way through the stream must end the call
with the pipeline's fixed messages.
"""

from __future__ import annotations

import zlib

import pytest

import _sheetmill_testing as native
from workbooks import sheet_xml, sst_xml
from ziplayout import Member, build_archive, raw_deflate

SHEET = b"xl/worksheets/sheet1.xml"
STRINGS = b"xl/sharedStrings.xml"
ITEMS = ["<t>zero</t>", "<t>one, two</t>", '<r><t>th</t></r><r><t xml:space="preserve">ree "3"</t></r>']
WINDOWS = [*range(1, 90), 97, 128, 255, 1000, 4096, 0]


def numbered_rows(n: int, prefix: str = "") -> str:
    p = f"{prefix}:" if prefix else ""
    return "".join(
        f'<{p}row r="{i}"><{p}c r="A{i}"><{p}v>{i}</{p}v></{p}c><{p}c r="C{i}" t="s"><{p}v>{i % 3}</{p}v></{p}c></{p}row>'
        for i in range(1, n + 1)
    )


# (label, sheet XML, shared-string items or None, prefix of the strings member)
SHEETS: list[tuple[str, bytes, list[str] | None]] = [
    ("rows of every length", sheet_xml("".join(
        f'<row r="{i}">' + "".join(f'<c r="{chr(65 + k)}{i}"><v>{k * i}</v></c>' for k in range(i % 7)) + "</row>"
        for i in range(1, 60))), None),
    ("shared strings", sheet_xml(numbered_rows(40)), ITEMS),
    ("row longer than any window", sheet_xml(
        '<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="B2" t="inlineStr"><is><t>'
        + "long " * 300 + '</t></is></c></row><row r="3"><c><v>3</v></c></row>'), None),
    ("entity, escape, CR LF and CDATA", sheet_xml(
        '<row r="1"><c t="inlineStr"><is><t>fish &amp; chips &#10; &lt;x&gt;</t></is></c>'
        '<c t="str"><v>a_x000D_b_x005F_c</v></c></row>'
        '<row r="2"><c t="inlineStr"><is><t>one\r\ntwo</t></is></c>'
        '<c t="inlineStr"><is><t><![CDATA[a & b, "c"]]></t></is></c></row>' * 5), None),
    ("prefixed", sheet_xml(numbered_rows(30, "x"), "x"), [i.replace("t>", "x:t>") for i in ITEMS]),
    ("self-closed, empty and unnumbered rows", sheet_xml(
        '<row r="1"/><row r="2"></row><row><c><v>1</v></c><c><v>2</v></c></row><row spans="1:2"/>' * 9), None),
    ("prolog comment and trailing parts", b'<?xml version="1.0"?>\n<!-- <row>not a row</row> -->'
        + sheet_xml(numbered_rows(12))[len(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'):]
            .replace(b"</worksheet>", b'<mergeCells count="1"><mergeCell ref="A1:B2"/></mergeCells></worksheet>'),
        None),
    ("no rows", sheet_xml(""), None),
]


def archive_of(sheet: bytes, items: list[str] | None, stored: bool = False) -> bytes:
    members = [Member(SHEET, sheet, method=0 if stored else 8)]
    if items is not None:
        prefix = "x" if b"<x:worksheet" in sheet else ""
        members.append(Member(STRINGS, sst_xml(list(items), prefix)))
    return build_archive(members).data


def whole_buffer(sheet: bytes, items: list[str] | None) -> bytes:
    # The items as the table holds them: raw text, references undecoded.
    table = None
    if items is not None:
        prefix = "x" if b"<x:worksheet" in sheet else ""
        table = [t.decode() for t in native.parse_shared_strings(sst_xml(list(items), prefix))]
    return native.convert_sheet(sheet, table, 1)


@pytest.mark.parametrize("stored", [False, True], ids=["deflated", "stored"])
@pytest.mark.parametrize("workers", [1, 2, 3])
@pytest.mark.parametrize(("label", "sheet", "items"), SHEETS, ids=[s[0] for s in SHEETS])
def test_every_window_size_gives_the_whole_buffer_csv(label, sheet, items, workers, stored):
    expected = whole_buffer(sheet, items)
    archive = archive_of(sheet, items, stored)
    for window in WINDOWS:
        got = native.convert_stream(archive, workers=workers, window=window)
        assert got == expected, f"{label}, window {window}"


def test_many_windows_in_flight_come_out_in_order():
    # Far more windows than the pool holds, on every worker count the module allows.
    sheet = sheet_xml(numbered_rows(3000))
    archive = archive_of(sheet, ITEMS)
    expected = whole_buffer(sheet, ITEMS)
    for workers in (1, 2, 5, 16):
        assert native.convert_stream(archive, workers=workers, window=256) == expected


def corrupt_midway(content: bytes) -> bytes:
    data = bytearray(raw_deflate(content, level=1))
    # Flip bytes late in the stream so that early windows decode and convert first.
    for at in range(len(data) * 3 // 4, len(data) * 3 // 4 + 8):
        data[at] ^= 0xA5
    return bytes(data)


BIG = sheet_xml(numbered_rows(20000))  # hundreds of default windows
BIG_CORRUPT = corrupt_midway(BIG)


def zlib_rejects(data: bytes, limit: int) -> bool:
    """Control: does zlib refuse the raw stream, or produce more than `limit` bytes?"""
    try:
        d = zlib.decompressobj(-15)
        out = d.decompress(data, limit + 1)
        return len(out) > limit or not d.eof
    except zlib.error:
        return True


@pytest.mark.parametrize(("label", "member", "message"), [
    # the stream cut short: the final block never arrives
    ("truncated stream", Member(SHEET, BIG, stored=raw_deflate(BIG)[: len(raw_deflate(BIG)) // 2]), "decompress failed"),
    # bytes flipped three quarters in: found after windows were converted
    ("corrupt midway", Member(SHEET, BIG, stored=BIG_CORRUPT), "decompress failed"),
    # the directory states less than the stream produces
    ("longer than stated", Member(SHEET, BIG, uncompressed_size=len(BIG) - 1), "decompress failed"),
    # an empty member produces nothing at all
    ("empty member", Member(SHEET, b""), "decompress failed"),
    # a stored member claiming more than the archive holds
    ("stored past the end", Member(SHEET, BIG[:100], method=0, uncompressed_size=10**6), "decompress failed"),
])
@pytest.mark.parametrize("window", [7, 4096, 0])
def test_failures_found_in_the_stream(label, member, message, window):
    if member.stored is not None:
        assert zlib_rejects(member.stored, len(BIG)), "the control accepts the stream"
    archive = build_archive([member]).data
    for workers in (1, 2, 4):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            native.convert_stream(archive, workers=workers, window=window)


def test_a_stream_shorter_than_stated_is_fine():
    sheet = sheet_xml(numbered_rows(50))
    archive = build_archive([Member(SHEET, sheet, uncompressed_size=len(sheet) + 1000)]).data
    assert native.convert_stream(archive, window=64) == whole_buffer(sheet, None)


@pytest.mark.parametrize(("member", "message"), [
    ("xl/worksheets/sheet1.xml", "sheet1.xml not found"),
    ("xl/worksheets/sheet7.xml", "sheet7.xml not found"),
    ("top.xml", "top.xml not found"),
])
def test_missing_member_names_its_basename(member, message):
    archive = archive_of(sheet_xml(numbered_rows(3)), None).replace(b"sheet1.xml", b"sheetX.xml")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        native.convert_stream(archive, sheet=member)


@pytest.mark.parametrize("window", [16, 0])
@pytest.mark.parametrize("workers", [1, 2])
def test_max_bytes(window, workers):
    sheet = sheet_xml(numbered_rows(2000))
    archive = archive_of(sheet, ITEMS)
    expected = whole_buffer(sheet, ITEMS)
    assert native.convert_stream(archive, workers=workers, window=window, max_bytes=len(expected)) == expected
    with pytest.raises(RuntimeError, match=rf"^CSV output exceeds max_bytes \({len(expected) - 1}\)$"):
        native.convert_stream(archive, workers=workers, window=window, max_bytes=len(expected) - 1)


def test_max_bytes_stops_an_exploding_window():
    # 3 KB of deflated cells at column XFD: each would write 16383 commas.
    sheet = sheet_xml('<row><c r="XFD1"/></row>' * 20000)
    archive = build_archive([Member(SHEET, sheet)]).data
    assert len(archive) < 5000
    with pytest.raises(RuntimeError, match=r"^CSV output exceeds max_bytes \(1000000\)$"):
        native.convert_stream(archive, max_bytes=1_000_000)


def test_no_table_member_writes_indices():
    sheet = sheet_xml(numbered_rows(5))
    assert native.convert_stream(archive_of(sheet, ITEMS), strings=None) == whole_buffer(sheet, None)
