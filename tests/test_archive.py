"""ZIP member lookup and inflation on archives laid out field by field."""

from __future__ import annotations

import dataclasses
import io
import struct
import zipfile
import zlib

import pytest

import _sheetmill_testing as core
from ziplayout import Member, build_archive, raw_deflate, zip64_extra

SHEET = b"xl/worksheets/sheet1.xml"
TEXT = b"<row>" + b"hello, world " * 40 + b"</row>"


def lookup(data: bytes, name: bytes = SHEET):
    return core.find_entry(data, name.decode())


def inflate(data: bytes, name: bytes = SHEET) -> bytes:
    return core.inflate(data, name.decode())


def test_well_formed_archives_agree_with_zipfile():
    for compression in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression) as z:
            z.writestr("xl/sharedStrings.xml", b"<sst/>" * 30)
            z.writestr(SHEET.decode(), TEXT)
            z.writestr("docProps/app.xml", b"<x/>")
        data = buffer.getvalue()
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for info in z.infolist():
                entry = lookup(data, info.filename.encode())
                assert entry is not None, info.filename
                assert (entry["method"], entry["compressed_size"], entry["uncompressed_size"]) == (
                    info.compress_type, info.compress_size, info.file_size)
                assert inflate(data, info.filename.encode()) == z.read(info), info.filename


def test_data_starts_after_the_local_headers_own_name_and_extra():
    member = Member(SHEET, TEXT, local_extra=b"\xfe\xca" + b"\0" * 37, central_extra=b"")
    layout = build_archive([Member(b"a.xml", b"<a/>"), member])
    entry = lookup(layout.data)
    assert entry["offset"] == layout.data_offsets[1]
    assert inflate(layout.data) == TEXT
    # A local name longer than the central one moves the data too.
    renamed = dataclasses.replace(member, local_name=SHEET + b"-longer-local-name")
    layout = build_archive([renamed])
    assert lookup(layout.data)["offset"] == layout.data_offsets[0]
    assert inflate(layout.data) == TEXT


def test_data_descriptor_sizes_come_from_the_central_directory():
    layout = build_archive([Member(SHEET, TEXT, flags=8)])
    with zipfile.ZipFile(io.BytesIO(layout.data)) as z:  # control: a valid archive
        assert z.read(SHEET.decode()) == TEXT
    entry = lookup(layout.data)
    assert entry["uncompressed_size"] == len(TEXT)
    assert inflate(layout.data) == TEXT


@pytest.mark.parametrize("stored_name, found", [
    (b"xl/worksheets/Sheet1.xml", True),       # one letter's case
    (b"XL/WORKSHEETS/SHEET1.XML", True),       # every letter's case
    (b"xl\\worksheets\\sheet1.xml", True),     # backslashes as separators
    (b"XL\\Worksheets/Sheet1.xml", True),      # both, mixed
    (b"/xl/worksheets/sheet1.xml", False),     # leading slash
    (b"xl/worksheets/sheet1.xml.bak", False),  # suffix
    (b"xl/worksheets/sheet1.xm", False),       # one byte short
    (b"xl/worksheets/sheet1\xc3\xa9.xml", False),  # non-ASCII bytes are not folded
])
def test_part_names_match_without_case_and_with_backslashes(stored_name, found):
    layout = build_archive([Member(b"a.xml", b"<a/>"), Member(stored_name, TEXT)])
    assert (lookup(layout.data) is not None) == found
    if found:
        assert inflate(layout.data) == TEXT
    assert lookup(layout.data, stored_name) is not None
    # byte 0xD3 is 'S' | 0x80, not a letter to fold
    assert lookup(build_archive([Member(b"xl/work\xd3heets/sheet1.xml", TEXT)]).data) is None


@pytest.mark.parametrize("first, second, expected", [
    (b"xl/worksheets/Sheet1.xml", SHEET, b"second"),           # the exact name wins wherever it stands
    (SHEET, b"xl/worksheets/Sheet1.xml", b"first"),
    (b"xl/worksheets/Sheet1.xml", b"xl\\worksheets\\sheet1.xml", b"first"),  # else the first folded match
])
def test_exact_name_wins_over_a_folded_one(first, second, expected):
    layout = build_archive([Member(first, b"first"), Member(second, b"second")])
    assert inflate(layout.data) == expected


def test_first_of_two_records_with_the_same_name_wins():
    layout = build_archive([Member(SHEET, b"first"), Member(SHEET, b"second one")])
    assert inflate(layout.data) == b"first"


def test_end_record_search():
    base = build_archive([Member(SHEET, TEXT)])
    end_at = len(base.data) - 22
    cases = {
        # comment bytes after the end record are accepted
        "100-byte comment": (build_archive([Member(SHEET, TEXT)], comment=b"c" * 100).data, True),
        # the record starts exactly 70000 bytes before the end of the buffer
        "window edge": (base.data + b"\0" * (70000 - 22), True),
        # one byte further away: outside the window
        "beyond window": (base.data + b"\0" * (70001 - 22), False),
        # a later signature in the window wins, even one in the trailing bytes;
        # this one claims zero records, so nothing is found
        "later end record": (base.data + b"PK\x05\x06" + b"\0" * 18, False),
        # a signature in the last 21 bytes is never taken
        "signature too near the end": (base.data + b"PK\x05\x06" + b"\0" * 17, True),
        # prepended bytes are not compensated: the directory offset misses
        "prepended bytes": (b"MZ" * 8 + base.data, False),
        "record count zero": (base.data[:end_at + 8] + b"\0\0\0\0" + base.data[end_at + 12:], False),
        "empty buffer": (b"", False),
        "21 bytes": (base.data[-21:], False),
        "lone end record": (base.data[end_at:end_at + 8] + b"\0" * 14, False),
    }
    for label, (data, found) in cases.items():
        assert (lookup(data) is not None) == found, label
        if found:
            assert inflate(data) == TEXT, label


def test_walk_stops_at_a_bad_record_and_at_the_count():
    members = [Member(b"a.xml", b"<a/>"), Member(SHEET, TEXT)]
    layout = build_archive(members)
    broken = bytearray(layout.data)
    broken[layout.cd_offset + 3] = 0x00  # first central record loses its signature
    assert lookup(bytes(broken)) is None
    assert lookup(build_archive(members, count=1).data) is None
    assert lookup(build_archive(members, count=2).data) is not None


def _with_central_field(layout, record_index, offset, fmt, value):
    """The archive with one field of the record_index-th central record changed."""
    data = bytearray(layout.data)
    pos = layout.cd_offset
    for _ in range(record_index):
        n, m, k = struct.unpack_from("<HHH", data, pos + 28)
        pos += 46 + n + m + k
    struct.pack_into("<" + fmt, data, pos + offset, value)
    return bytes(data)


def test_values_from_the_file_are_checked_against_the_buffer():
    layout = build_archive([Member(SHEET, TEXT)])
    size = len(layout.data)
    local = 0
    cases = {
        # central directory offset (end record +16) beyond the buffer, and so
        # near its end that a 46-byte record cannot fit
        "directory offset past end": layout.data[:-6] + struct.pack("<IH", size + 10, 0),
        "directory offset near end": layout.data[:-6] + struct.pack("<IH", size - 30, 0),
        # the name length (+28) runs past the end of the buffer
        "name length": _with_central_field(layout, 0, 28, "H", 0xFFFF),
        # the local header offset (+42) beyond the buffer, or too close to its end
        "local offset past end": _with_central_field(layout, 0, 42, "I", 0xFFFFFFF0),
        "local offset near end": _with_central_field(layout, 0, 42, "I", size - 29),
    }
    # the local header's name and extra lengths (+26, +28) run past the end
    bent = bytearray(layout.data)
    struct.pack_into("<HH", bent, local + 26, 0xFFFF, 0xFFFF)
    cases["local lengths"] = bytes(bent)
    for label, data in cases.items():
        assert lookup(data) is None, label
        assert inflate(data) == b"", label


def test_data_ranges_beyond_the_buffer_inflate_to_nothing():
    stored = build_archive([Member(SHEET, TEXT, method=0, uncompressed_size=10**6)])
    deflated = build_archive([Member(SHEET, TEXT, compressed_size=10**6)])
    for label, layout in (("stored", stored), ("deflated", deflated)):
        assert lookup(layout.data) is not None, label
        assert inflate(layout.data) == b"", label


@pytest.mark.parametrize("label, member, expected", [
    ("stored, 0 bytes", Member(SHEET, b"", method=0), b""),
    ("stored, 1 byte", Member(SHEET, b"x", method=0), b"x"),
    # stored members copy uncompressed_size bytes; compressed_size is not consulted
    # the four bytes copied must have the checksum of all six
    ("stored, sizes differ", Member(SHEET, b"abcdef", method=0, compressed_size=2, uncompressed_size=4), b""),
    ("stored, sizes differ, checksum of the bytes read",
     Member(SHEET, b"abcdef", method=0, compressed_size=2, uncompressed_size=4, crc=zlib.crc32(b"abcd")), b"abcd"),
    ("deflate, stream shorter than stated", Member(SHEET, TEXT, uncompressed_size=len(TEXT) + 500), TEXT),
    ("deflate, stream longer than stated", Member(SHEET, TEXT, uncompressed_size=len(TEXT) - 1), b""),
    ("deflate, corrupt", Member(SHEET, TEXT, stored=b"\xff" * 40), b""),
    ("deflate, wrong CRC", Member(SHEET, TEXT), b""),
    ("deflate, size 0", Member(SHEET, TEXT, uncompressed_size=0), b""),
    # other methods go to the DEFLATE decoder
    ("method 12, not deflate", Member(SHEET, TEXT, method=12, stored=b"BZh91AY&SY" + b"\x01" * 30), b""),
    ("method 14, deflate bytes", Member(SHEET, TEXT, method=14, stored=raw_deflate(TEXT)), TEXT),
    # a 4 GiB claim: the buffer is capped at what the stream could produce
    ("claims 4 GiB", Member(SHEET, TEXT, uncompressed_size=0xFFFFFFFF), TEXT),
])
def test_inflation(label, member, expected):
    layout = build_archive([member])
    data = layout.data
    if label.startswith("deflate, wrong CRC"):
        data = _with_central_field(layout, 0, 16, "I", zlib.crc32(b"other"))
    assert inflate(data) == expected, label


def test_output_bound_covers_the_densest_stream():
    densest = raw_deflate(b"\0" * 5_000_000, level=9)
    assert 5_000_000 <= core.deflate_output_bound(len(densest))
    assert core.deflate_output_bound(1024) < 2 * 1024 * 1024


# ZIP64: archives whose directory records carry their sizes and offsets in
# the ZIP64 extra field, and whose end of directory is found through the ZIP64
# locator and end record. Python's zipfile reads each one that it accepts.
SATURATED = 0xFFFFFFFF


def _zip64_member(fields: str, **overrides) -> Member:
    """The sheet with the central fields named in `fields` ("u", "c", "o")
    saturated and their true values in the extra field, in the format's order."""
    data = raw_deflate(TEXT)
    values = {"u": len(TEXT), "c": len(data), "o": 0}
    extra = zip64_extra(*(values[f] for f in "uco" if f in fields))
    member = Member(
        SHEET, TEXT,
        uncompressed_size=SATURATED if "u" in fields else None,
        compressed_size=SATURATED if "c" in fields else None,
        local_header_offset=SATURATED if "o" in fields else None,
        central_extra=extra,
    )
    return dataclasses.replace(member, **overrides)


@pytest.mark.parametrize("fields", ["u", "c", "o", "uc", "uo", "co", "uco"])
@pytest.mark.parametrize("end", ["classic", "zip64"])
def test_zip64_extra_field_supplies_the_saturated_values(fields, end):
    layout = build_archive([_zip64_member(fields)], zip64={} if end == "zip64" else None)
    with zipfile.ZipFile(io.BytesIO(layout.data)) as z:  # control
        info = z.getinfo(SHEET.decode())
        assert (info.file_size, info.compress_size) == (len(TEXT), len(raw_deflate(TEXT)))
        assert z.read(info) == TEXT
    entry = lookup(layout.data)
    assert (entry["uncompressed_size"], entry["compressed_size"]) == (len(TEXT), len(raw_deflate(TEXT)))
    assert inflate(layout.data) == TEXT


@pytest.mark.parametrize("label, member", [
    # the field claims more bytes than the extra field holds
    ("size beyond the extra field", _zip64_member("uc", central_extra=zip64_extra(len(TEXT), 1, size=24))),
    # one value where two are saturated
    ("too few values", _zip64_member("uc", central_extra=zip64_extra(len(TEXT)))),
    # four bytes: not even one value
    ("truncated value", _zip64_member("u", central_extra=zip64_extra(len(TEXT))[:8])),
    # a field whose header claims more than the extra field holds, even
    # without the ZIP64 values being needed, like zipfile's "corrupt extra field"
    ("corrupt header before", _zip64_member("u", central_extra=struct.pack("<HH", 0x5455, 13) + zip64_extra(len(TEXT)))),
    # an offset far beyond the buffer
    ("offset beyond the buffer", _zip64_member("o", central_extra=zip64_extra(1 << 40))),
    # a compressed size beyond the buffer: nothing to inflate
    ("compressed size beyond the buffer", _zip64_member("c", central_extra=zip64_extra(1 << 62))),
])
def test_lying_zip64_extra_fields_give_nothing(label, member):
    layout = build_archive([member])
    assert inflate(layout.data) == b"", label


def test_zip64_extra_field_after_other_extra_fields():
    # another header first (id 0x5455, extended timestamp), then the ZIP64 one
    timestamp = struct.pack("<HHBI", 0x5455, 5, 1, 0)
    member = _zip64_member("u", central_extra=timestamp + zip64_extra(len(TEXT)))
    data = build_archive([member]).data
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.read(SHEET.decode()) == TEXT
    assert inflate(data) == TEXT


def test_without_a_zip64_field_saturated_values_are_taken_as_they_stand():
    # as zipfile takes them: a claimed 4 GiB - 1 is capped by the output bound
    data = build_archive([Member(SHEET, TEXT, uncompressed_size=SATURATED)]).data
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.getinfo(SHEET.decode()).file_size == SATURATED
    assert inflate(data) == TEXT


@pytest.mark.parametrize("label, zip64, found", [
    ("well formed", {}, True),
    # the locator points past the buffer: the classic fields stand, and
    # their saturated offset misses
    ("record offset beyond the buffer", {"record_offset": 1 << 40}, False),
    # the locator points at bytes that are no ZIP64 end record
    ("record offset off by one", {"record_offset": -1}, False),
    # the record's directory offset and count are used as they stand
    ("directory offset wrong", {"cd_offset": 1}, False),
    ("count zero", {"count": 0}, False),
    ("count huge", {"count": 1 << 60}, True),
])
def test_zip64_end_record(label, zip64, found):
    members = [Member(b"a.xml", b"<a/>"), Member(SHEET, TEXT)]
    if zip64.get("record_offset") == -1:
        plain = build_archive(members, zip64={})
        zip64 = {"record_offset": plain.cd_offset + len(plain.data) - plain.cd_offset - 22 - 20 - 56 + 1}
    layout = build_archive(members, zip64=zip64)
    assert (lookup(layout.data) is not None) == found, label
    if found:
        assert inflate(layout.data) == TEXT


def test_zipfile_force_zip64_workbook_converts():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/sharedStrings.xml", b'<sst count="2" uniqueCount="2"><si><t>Hello</t></si><si><t>big</t></si></sst>')
        with z.open(SHEET.decode(), "w", force_zip64=True) as member:
            member.write(b'<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
                         b'<c r="B1"><v>2.5</v></c></row></sheetData></worksheet>')
    data = buffer.getvalue()
    # the local header carries a ZIP64 extra field; the central one may not
    assert b"\x01\x00\x10\x00" in data
    assert core.convert_archive(data, 1) == b"Hello,2.5\n"


def test_workbook_with_sizes_only_in_zip64_fields_converts():
    sheet = (b'<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>7</v></c></row>'
             b"</sheetData></worksheet>")
    strings = b'<sst count="1" uniqueCount="1"><si><t>from the table</t></si></sst>' + b" " * 40
    members = [Member(b"xl/sharedStrings.xml", strings)]
    offset = build_archive(members).cd_offset  # the sheet's local header follows the first member
    data = raw_deflate(sheet)
    extra = zip64_extra(len(sheet), len(data), offset)
    members.append(Member(SHEET, sheet, uncompressed_size=SATURATED, compressed_size=SATURATED,
                          local_header_offset=SATURATED, central_extra=extra))
    archive = build_archive(members, zip64={}).data
    with zipfile.ZipFile(io.BytesIO(archive)) as z:  # control
        assert z.read(SHEET.decode()) == sheet
    assert core.convert_archive(archive, 1) == b"from the table,7\n"
