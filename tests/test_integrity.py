"""What _sheetmill itself must never do: give a different CSV for a damaged
member, lose cells written in a legal but unusual XML form, or number shared
strings wrongly. Also the stream's pieces, cancelling and sheet-root check,
through the test bindings."""

from __future__ import annotations

import io
import random
import struct
import zipfile
import zlib
from pathlib import Path

import pytest

import _sheetmill
import _sheetmill_testing as native
from workbooks import sheet_xml, sst_xml, workbook_bytes
from ziplayout import Member, build_archive

SHEET = "xl/worksheets/sheet1.xml"
STRINGS = "xl/sharedStrings.xml"


def convert(tmp_path: Path, data: bytes) -> bytes | RuntimeError:
    path = tmp_path / "book.xlsx"
    path.write_bytes(data)
    try:
        return _sheetmill.convert(path)
    except RuntimeError as error:
        return error


def member_span(data: bytes, name: str) -> tuple[int, int, int]:
    """(start of the member's data, its length, offset of its central CRC field)."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.getinfo(name)
    local = info.header_offset
    name_length, extra_length = struct.unpack_from("<HH", data, local + 26)
    start = local + 30 + name_length + extra_length
    # The central directory comes last, each record's name 46 bytes into it.
    central = data.rindex(name.encode()) - 46
    return start, info.compress_size, central + 16


def mid_size_book(compression: int) -> bytes:
    rows = "".join(
        f'<row r="{i}"><c r="A{i}"><v>{i * 7.25}</v></c><c r="B{i}" t="s"><v>{i % 50}</v></c>'
        f'<c r="C{i}" t="inlineStr"><is><t>line {i} &amp; more</t></is></c></row>'
        for i in range(1, 3001)
    )
    items = [f"<t>shared text number {k}, with a comma</t>" for k in range(50)]
    return workbook_bytes(sheet_xml(rows), sst_xml(items), compression)


BOOKS = {zipfile.ZIP_DEFLATED: mid_size_book(zipfile.ZIP_DEFLATED), zipfile.ZIP_STORED: mid_size_book(zipfile.ZIP_STORED)}


def flip(data: bytes, offset: int, bit: int) -> bytes:
    return data[:offset] + bytes([data[offset] ^ (1 << bit)]) + data[offset + 1 :]


FLIPS = [
    (method, name, where)
    for method in (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED)
    for name in (SHEET, STRINGS)
    for where in ("first", "middle", "last", "crc")
]


@pytest.mark.parametrize(("method", "name", "where"), FLIPS)
def test_a_flipped_bit_raises_or_changes_nothing(tmp_path: Path, method: int, name: str, where: str) -> None:
    data = BOOKS[method]
    expected = convert(tmp_path, data)
    assert isinstance(expected, bytes)
    start, length, crc = member_span(data, name)
    offset = {"first": start, "middle": start + length // 2, "last": start + length - 1, "crc": crc}[where]
    for bit in range(8):
        outcome = convert(tmp_path, flip(data, offset, bit))
        if isinstance(outcome, RuntimeError):
            assert str(outcome) == "decompress failed", (where, bit)
        else:
            # DEFLATE may never read a bit (padding after the final block).
            assert outcome == expected, (where, bit)
            assert method == zipfile.ZIP_DEFLATED and where == "last"


def test_random_flips_in_compressed_members_never_give_another_csv(tmp_path: Path) -> None:
    data = BOOKS[zipfile.ZIP_DEFLATED]
    expected = convert(tmp_path, data)
    spans = [member_span(data, name)[:2] for name in (SHEET, STRINGS)]
    rng = random.Random(20261213)
    for _ in range(150):
        start, length = rng.choice(spans)
        outcome = convert(tmp_path, flip(data, start + rng.randrange(length), rng.randrange(8)))
        assert outcome == expected or (isinstance(outcome, RuntimeError) and str(outcome) == "decompress failed")


def test_a_data_descriptor_archive_converts(tmp_path: Path) -> None:
    # zipfile writes data descriptors (flag bit 3) when the target cannot seek;
    # the central directory still holds the checksum.
    class Unseekable(io.RawIOBase):
        def __init__(self) -> None:
            self.data = bytearray()

        def writable(self) -> bool:
            return True

        def write(self, b) -> int:  # type: ignore[no-untyped-def]
            self.data += b
            return len(b)

    target = Unseekable()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(SHEET, sheet_xml('<row r="1"><c r="A1" t="s"><v>0</v></c><c><v>2</v></c></row>'))
        archive.writestr(STRINGS, sst_xml(["<t>first item of the table</t>"] * 3))
    data = bytes(target.data)
    assert struct.unpack_from("<H", data, 6)[0] & 8, "expected a data descriptor"
    assert convert(tmp_path, data) == b"first item of the table,2\n"


def test_a_shared_strings_member_that_is_damaged_is_an_error(tmp_path: Path) -> None:
    # Undecodable shared strings once gave a CSV of indices: looks like data.
    sheet = sheet_xml('<row><c t="s"><v>0</v></c></row>')
    strings = sst_xml(["<t>a text long enough to be read as a table</t>"] * 3)
    good = build_archive([Member(SHEET.encode(), sheet), Member(STRINGS.encode(), strings)]).data
    assert convert(tmp_path, good) == b"a text long enough to be read as a table\n"
    for damaged in (
        Member(STRINGS.encode(), strings, stored=b"\xff" * 40),  # not DEFLATE at all
        Member(STRINGS.encode(), strings, crc=zlib.crc32(strings) ^ 1),  # right bytes, wrong checksum
    ):
        data = build_archive([Member(SHEET.encode(), sheet), damaged]).data
        outcome = convert(tmp_path, data)
        assert isinstance(outcome, RuntimeError) and str(outcome) == "decompress failed"


# (cell XML in several spellings, the value each must give). Each is read as
# a value, as an inline string and, for the text forms, as a shared string.
TAG_FORMS = [
    # spelling of <c> and <v>
    ('<c r="B1"><v>5</v></c>', ",5"),
    ('<c\tr="B1"><v>5</v></c>', ",5"),
    ('<c\nr="B1"\n><v>5</v></c>', ",5"),
    ('<c\r\n r = "B1" ><v >5</v></c>', ",5"),
    ("<c r\t=\t'B1'><v xml:space=\"preserve\">5</v></c>", ",5"),
    ('<c r="B1"><v xml:space="preserve"> 5 </v></c>', ", 5 "),
    ('<c r="B1"><v\txml:space="preserve"\n>5</v></c>', ",5"),
    ('<c r="B1"><f>1+4</f>\n<v>5</v></c>', ",5"),
    ('<c r="B1"><f\tt="shared" si="0"/><v>5</v></c>', ",5"),
    ('<c r="B1"><!-- cached --><v>5</v></c>', ",5"),
    ('<c/><c><v>5</v></c>', ",5"),
    ('<c r="A1"/><c r="B1" t = "b"><v>1</v></c>', ",TRUE"),
    ('<c r="B1"><v/></c>', ","),
]


@pytest.mark.parametrize(("cells", "expected"), TAG_FORMS)
def test_tag_forms_as_values(tmp_path: Path, cells: str, expected: str) -> None:
    for row in (f'<row r="1">{cells}</row>', f'<row\tr="1"\n>{cells}</row>', f"<row\r\n>{cells}</row >"):
        assert convert(tmp_path, workbook_bytes(sheet_xml(row))) == (expected + "\n").encode(), row


# (text element spellings inside an item, the text). Each is read from the
# shared strings (t="s") and as an inline string.
TEXT_FORMS = [
    ("<t>a b</t>", "a b"),
    ('<t xml:space="preserve"> a b </t>', " a b "),
    ('<t\txml:space="preserve"\n>a b</t>', "a b"),
    ("<t\n>a b</t>", "a b"),
    ("<r><t>a</t></r><r>\n<rPr><b/></rPr><t xml:space='preserve'> b</t></r>", "a b"),
    ("<r\t><t>a b</t></r><rPh\nsb='0' eb='1'><t>ignored</t></rPh>", "a b"),
    ("<t/><r><t>a b</t></r>", "a b"),
]


@pytest.mark.parametrize(("text", "expected"), TEXT_FORMS)
def test_tag_forms_as_strings(tmp_path: Path, text: str, expected: str) -> None:
    spellings = ["<si>", "<si\t>", '<si\ncount="1" >']
    for si in spellings:
        strings = sst_xml([]).replace(b"</sst>", (si + text + "</si>").encode() * 3 + b"</sst>")
        sheet = sheet_xml('<row><c t="s"><v>2</v></c><c\tt="s"><v xml:space="preserve">1</v></c></row>')
        got = convert(tmp_path, workbook_bytes(sheet, strings))
        assert got == f"{expected},{expected}\n".encode(), si
    for is_ in ("<is>", "<is\n>"):
        sheet = sheet_xml(f'<row><c t="inlineStr">{is_}{text}</is></c></row>')
        assert convert(tmp_path, workbook_bytes(sheet)) == f"{expected}\n".encode(), is_


@pytest.mark.parametrize("empty", ["<si/>", "<si />", "<si\t/>", '<si count="0"/>', "<si></si>"])
def test_an_empty_shared_string_keeps_later_numbers(tmp_path: Path, empty: str) -> None:
    strings = sst_xml([]).replace(b"</sst>", f"<si><t>zero</t></si>{empty}<si><t>two</t></si></sst>".encode())
    sheet = sheet_xml('<row><c t="s"><v>0</v></c><c t="s"><v>1</v></c><c t="s"><v>2</v></c></row>' * 30)
    assert convert(tmp_path, workbook_bytes(sheet, strings)) == b"zero,,two\n" * 30


@pytest.mark.parametrize(
    "between",
    [
        '<!-- <row r="2"><c><v>9</v></c></row> -->',
        '<?keep <row r="2"><c><v>9</v></c></row>?>',
        "<![CDATA[<row><c><v>9</v></c></row>]]>",
        "<!---->",
    ],
)
def test_comments_and_instructions_hold_no_rows(tmp_path: Path, between: str) -> None:
    rows = f'<row r="1"><c><v>1</v></c>{between}</row>{between}<row r="3"><c><v>3</v></c></row>'
    assert convert(tmp_path, workbook_bytes(sheet_xml(rows))) == b"1\n3\n"


# Bytes of CSV per row: gaps of empty fields make a few bytes of XML into
# thousands of bytes of CSV.
WIDE = sheet_xml("".join(f'<row r="{i}"><c r="XFD{i}"><v>{i}</v></c></row>' for i in range(1, 400)))


@pytest.mark.parametrize("piece", [1, 7, 4096, 0])
@pytest.mark.parametrize("workers", [1, 2, 5])
def test_pieces_of_any_size_keep_order_and_bytes(piece: int, workers: int) -> None:
    archive = build_archive([Member(SHEET.encode(), WIDE)]).data
    whole = native.convert_stream(archive, workers=1)
    assert whole.count(b"\n") == 399 and len(whole) > 399 * 16383
    assert native.convert_stream(archive, workers=workers, window=512, piece=piece) == whole


def test_a_cancelled_conversion_delivers_nothing() -> None:
    archive = build_archive([Member(SHEET.encode(), WIDE)]).data
    with pytest.raises(RuntimeError, match="^cancelled$"):
        native.convert_stream(archive, workers=2, cancelled=True)


@pytest.mark.parametrize(
    ("member", "outcome"),
    [
        (sheet_xml('<row><c><v>1</v></c></row>'), b"1\n"),
        (sheet_xml("<x:row><x:c><x:v>1</x:v></x:c></x:row>", "x"), b"1\n"),
        (b'<dialogsheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
         b"<row><c><v>1</v></c></row></sheetData></dialogsheet>", b"1\n"),
        # Excel 4 macro sheets put their root in another namespace than their cells.
        (b'<xm:macrosheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
         b'xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main"><sheetData>'
         b"<row><c><v>1</v></c></row></sheetData></xm:macrosheet>", b"1\n"),
        (sst_xml(["<t>not cells</t>"]), "not a worksheet"),
        (b'<workbook xmlns="x"><sheets/></workbook>', "not a worksheet"),
        (b"<?xml version='1.0'?>" + b" " * (1 << 21) + b"<worksheet><sheetData/></worksheet>", "not a worksheet"),
        (b"<?xml never ends " + b"<row><c><v>1</v></c></row>" * 60000, "not a worksheet"),
    ],
)
def test_a_sheet_root_is_required_by_the_package(member: bytes, outcome: bytes | str) -> None:
    archive = build_archive([Member(SHEET.encode(), member)]).data
    if isinstance(outcome, bytes):
        assert native.convert_stream(archive, workers=2, require_sheet_root=True) == outcome
    else:
        with pytest.raises(RuntimeError, match=f"^{outcome}$"):
            native.convert_stream(archive, workers=2, require_sheet_root=True)
