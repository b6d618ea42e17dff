"""The package's errors end to end: one class for a file that is not a
readable workbook, damaged members named with their checksum, files of other
kinds named in the library and the command alike, sheets that are odd but
listed, and OutputTooLarge as the package's own class."""

from __future__ import annotations

import io
import random
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import pytest

import sheetmill
from otherkinds import compound_file, encrypted_workbook, ods_like, xls_workbook
from packages import TRANSITIONAL, Package, rels_xml, standard, styles_xml
from workbooks import CONTENT_TYPES, ROOT_RELS, WORKBOOK, WORKBOOK_RELS, sheet_xml, sst_xml, workbook_bytes
from ziplayout import Member, build_archive

MAIN = TRANSITIONAL["main"]


def test_the_classes_are_the_package_own() -> None:
    for cls, base in [
        (sheetmill.OutputTooLarge, ValueError),
        (sheetmill.WorkbookError, ValueError),
        (sheetmill.LimitExceeded, sheetmill.WorkbookError),
    ]:
        assert issubclass(cls, base)
        assert cls.__module__ == "sheetmill"
        assert cls.__qualname__ == cls.__name__
        assert repr(cls) == f"<class 'sheetmill.{cls.__name__}'>"
    # The cap is the caller's, not a fault of the file.
    assert not issubclass(sheetmill.OutputTooLarge, sheetmill.WorkbookError)


def test_the_cap_raises_output_too_large() -> None:
    data = workbook_bytes(sheet_xml('<row><c r="XFD1"><v>1</v></c></row>' * 100))
    with pytest.raises(sheetmill.OutputTooLarge) as caught:
        sheetmill.convert(data, max_bytes=1000)
    assert type(caught.value) is sheetmill.OutputTooLarge
    assert str(caught.value).startswith("workbook: ")


# ---- other kinds of file -----------------------------------------------------

def _xlsb() -> bytes:
    package = Package(
        {
            "_rels/.rels": rels_xml([("rId1", "officeDocument", "xl/workbook.bin")]),
            "xl/workbook.bin": b"\x83\x01\x00\x80\x01",
            "xl/_rels/workbook.bin.rels": rels_xml([("rId1", "worksheet", "worksheets/sheet1.bin")]),
            "xl/worksheets/sheet1.bin": b"\x00\x00",
        }
    )
    return package.archive()


TRUNCATED = "a ZIP archive that ends before its end record: truncated or incomplete (still being written?)"
_WHOLE = workbook_bytes(sheet_xml('<row r="1"><c r="A1"><v>1</v></c></row>'))


def _cut(size: int) -> bytes:
    cut = _WHOLE[:size]
    # The control: Python's own reader finds no archive either.
    assert not zipfile.is_zipfile(io.BytesIO(cut))
    return cut


OTHER_KINDS = [
    pytest.param(encrypted_workbook, "password-protected (encrypted) workbook; decrypt it first", id="encrypted"),
    pytest.param(xls_workbook, "an Excel 97-2003 .xls workbook, which is not read", id="xls"),
    pytest.param(lambda: compound_file(["Workbook"]), "an Excel 97-2003 .xls workbook, which is not read",
                 id="compound-file"),
    pytest.param(lambda: ods_like(b"application/vnd.oasis.opendocument.spreadsheet"),
                 "an OpenDocument spreadsheet (.ods), which is not read", id="ods"),
    pytest.param(_xlsb, "an Excel binary workbook (.xlsb), which is not read", id="xlsb"),
    pytest.param(lambda: b"just text", "not an xlsx workbook (not a ZIP archive)", id="text"),
    pytest.param(lambda: b"", "an empty file (0 bytes), not an xlsx workbook", id="empty"),
    # Archives cut short, as a watched folder sees a file still being copied.
    pytest.param(lambda: _cut(4), TRUNCATED, id="cut-after-signature"),
    pytest.param(lambda: _cut(100), TRUNCATED, id="cut-in-first-member"),
    pytest.param(lambda: _cut(len(_WHOLE) // 2), TRUNCATED, id="cut-in-half"),
    pytest.param(lambda: _WHOLE[: _WHOLE.rindex(b"PK\x01\x02") + 10], TRUNCATED, id="cut-in-directory"),
    pytest.param(lambda: _WHOLE[: _WHOLE.rindex(b"PK\x05\x06")], TRUNCATED, id="cut-before-end-record"),
    pytest.param(lambda: b"PK\x03\x05" + _WHOLE[4:-22], "not an xlsx workbook (not a ZIP archive)", id="no-signature"),
]


@pytest.mark.parametrize(("build", "message"), OTHER_KINDS)
def test_files_of_other_kinds_are_named(tmp_path: Path, build: object, message: str) -> None:
    assert callable(build)
    data = build()
    path = tmp_path / "upload.xlsx"
    path.write_bytes(data)
    for call in (sheetmill.sheets, sheetmill.convert):
        with pytest.raises(sheetmill.WorkbookError) as caught:
            call(path)
        assert str(caught.value).startswith(f"{path}: {message}"), call
        with pytest.raises(sheetmill.WorkbookError) as caught:
            call(data)
        assert str(caught.value).startswith(f"workbook: {message}"), call
    # The command says the same words after the path.
    run = subprocess.run([sys.executable, "-m", "sheetmill", str(path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert f"{path}: {message}" in run.stderr


def test_a_zip_that_is_no_workbook(tmp_path: Path) -> None:
    data = Package({"notes.txt": b"hello"}).archive()
    for call in (sheetmill.sheets, sheetmill.convert):
        with pytest.raises(sheetmill.WorkbookError, match=r"^workbook: not an xlsx workbook"):
            call(data)


# ---- damaged members -----------------------------------------------------------

ROWS = "".join(
    f'<row r="{i}"><c r="A{i}" t="s"><v>{i % 40}</v></c><c r="B{i}"><v>{i * 7}</v></c></row>' for i in range(1, 3001)
)
SHEET = sheet_xml(ROWS)
SHARED = sst_xml([f"<t>text number {i}</t>" for i in range(40)])
SHEET_NAME = b"xl/worksheets/sheet1.xml"
STRINGS_NAME = b"xl/sharedStrings.xml"


def _members(method: int) -> list[Member]:
    return [
        Member(b"[Content_Types].xml", CONTENT_TYPES.encode()),
        Member(b"_rels/.rels", ROOT_RELS.encode()),
        Member(b"xl/workbook.xml", WORKBOOK.encode()),
        Member(b"xl/_rels/workbook.xml.rels", WORKBOOK_RELS.encode()),
        Member(SHEET_NAME, SHEET, method=method),
        Member(STRINGS_NAME, SHARED, method=method),
    ]


def _layout(method: int) -> tuple[bytes, dict[bytes, tuple[int, int]]]:
    """The archive, and each member's data as (offset, length)."""
    members = _members(method)
    layout = build_archive(members)
    spans = {m.name: (start, len(m.data())) for m, start in zip(members, layout.data_offsets)}
    return layout.data, spans


def _crc_field(data: bytes, name: bytes) -> int:
    """The offset of the CRC-32 in the central record of member `name`."""
    at = data.index(b"PK\x01\x02" + struct.pack("<H", 0x031E))
    while True:
        name_length, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        if data[at + 46 : at + 46 + name_length] == name:
            return at + 16
        at += 46 + name_length + extra + comment


def _flipped(data: bytes, offset: int, bit: int) -> bytes:
    out = bytearray(data)
    out[offset] ^= 1 << bit
    return bytes(out)


def _control(data: bytes) -> bytes | None:
    """zipfile's reading of both members, or None when it finds them damaged."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            return archive.read(SHEET_NAME.decode()) + archive.read(STRINGS_NAME.decode())
    except (zipfile.BadZipFile, zlib.error):
        return None


def _flips() -> list[object]:
    cases: list[object] = []
    for method, how in ((8, "deflated"), (0, "stored")):
        data, spans = _layout(method)
        for name, label in ((SHEET_NAME, "worksheet"), (STRINGS_NAME, "shared strings")):
            start, length = spans[name]
            for where, offset in (("first", start), ("middle", start + length // 2), ("last", start + length - 1)):
                cases.append(pytest.param(method, name, offset, id=f"{how}-{label}-{where}-byte"))
            cases.append(pytest.param(method, name, _crc_field(data, name), id=f"{how}-{label}-crc-field"))
    return cases


@pytest.mark.parametrize(("method", "name", "offset"), _flips())
def test_single_bit_flips_raise_or_change_nothing(method: int, name: bytes, offset: int) -> None:
    data, _ = _layout(method)
    expected = sheetmill.convert(data)
    for bit in (0, 3, 7):
        damaged = _flipped(data, offset, bit)
        # The control: zipfile refuses each of these files.
        assert _control(damaged) is None or _control(damaged) == _control(data)
        try:
            result = sheetmill.convert(damaged)
        except sheetmill.WorkbookError as error:
            message = str(error)
            assert message.startswith(f"workbook: {name.decode()} is damaged"), message
            assert "checksum" in message or "decompressed" in message
        else:
            # Only a bit the decoder never reads (past the end of the last
            # deflate block) may pass, and then nothing may change.
            assert result == expected


def test_a_checksum_mismatch_names_the_member_and_the_checksum() -> None:
    data, _ = _layout(0)
    for name in (SHEET_NAME, STRINGS_NAME):
        field = _crc_field(data, name)
        damaged = data[:field] + struct.pack("<I", struct.unpack_from("<I", data, field)[0] ^ 1) + data[field + 4 :]
        with pytest.raises(sheetmill.WorkbookError) as caught:
            sheetmill.convert(damaged)
        assert str(caught.value) == f"workbook: {name.decode()} is damaged (its checksum does not match its content)"


@pytest.mark.slow
def test_random_flips_never_give_a_different_csv() -> None:
    data, spans = _layout(8)
    expected = sheetmill.convert(data)
    start, length = spans[SHEET_NAME]
    rng = random.Random(11)
    outcomes = {"raised": 0, "same": 0}
    for _ in range(300):
        damaged = _flipped(data, start + rng.randrange(length), rng.randrange(8))
        try:
            result = sheetmill.convert(damaged)
        except sheetmill.WorkbookError:
            outcomes["raised"] += 1
            continue
        assert result == expected
        outcomes["same"] += 1
    assert outcomes["raised"] > 250, outcomes


def test_a_damaged_metadata_part() -> None:
    members = _members(8)
    members[2] = Member(b"xl/workbook.xml", members[2].content, stored=bytes(40))
    with pytest.raises(sheetmill.WorkbookError, match=r"^workbook: xl/workbook\.xml is damaged"):
        sheetmill.sheets(build_archive(members).data)


# ---- odd sheets ------------------------------------------------------------------

def _macro_package() -> Package:
    package = standard([("Data", "worksheet"), ("Macro1", "xlMacrosheet"), ("Dialog1", "dialogsheet")])
    # Parts as Excel writes them: a macro sheet's root is xm:macrosheet, a
    # dialog sheet's is dialogsheet; both hold sheetData.
    package.parts["xl/worksheets/sheet2.xml"] = (
        f'<xm:macrosheet xmlns="{MAIN}" xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main">'
        '<sheetData><row r="1"><c r="A1"><v>42</v></c></row></sheetData></xm:macrosheet>'
    ).encode()
    package.parts["xl/worksheets/sheet3.xml"] = (
        f'<dialogsheet xmlns="{MAIN}"><sheetData><row r="1"><c r="B1" t="inlineStr"><is><t>OK</t></is></c>'
        "</row></sheetData></dialogsheet>"
    ).encode()
    return package


def test_macro_and_dialog_sheets_convert_to_their_cells() -> None:
    data = _macro_package().archive()
    assert [(s.name, s.kind) for s in sheetmill.sheets(data)] == [
        ("Data", "worksheet"),
        ("Macro1", "macrosheet"),
        ("Dialog1", "dialogsheet"),
    ]
    assert sheetmill.convert(data) == b"Data\n"
    assert sheetmill.convert(data, sheet="Macro1") == b"42\n"
    assert sheetmill.convert(data, sheet="Dialog1") == b",OK\n"


def test_a_sheet_without_its_relationship_fails_only_when_chosen() -> None:
    package = standard([("Good", "worksheet")])
    package.parts["xl/workbook.xml"] = (
        f'<workbook xmlns="{MAIN}" xmlns:r="{TRANSITIONAL["r"]}"><sheets>'
        '<sheet name="Empty" sheetId="1" r:id=""/><sheet name="Good" sheetId="2" r:id="rId1"/>'
        '<sheet name="Gone" sheetId="3" r:id="rId3"/></sheets></workbook>'
    ).encode()
    data = package.archive()
    listed = sheetmill.sheets(data)
    assert [(s.name, s.kind, s.part) for s in listed] == [
        ("Empty", "unknown", ""),
        ("Good", "worksheet", "xl/worksheets/sheet1.xml"),
        ("Gone", "unknown", ""),
    ]
    assert sheetmill.convert(data) == b"Good\n"
    with pytest.raises(sheetmill.WorkbookError, match=r"^workbook: sheet 'Empty' has no relationship id"):
        sheetmill.convert(data, sheet="Empty")
    with pytest.raises(sheetmill.WorkbookError, match=r"^workbook: sheet 'Gone' has no sheet relationship 'rId3'"):
        sheetmill.convert(data, sheet=2)


def test_a_broken_package_relationships_part_still_reads() -> None:
    package = standard([("A", "worksheet"), ("B", "worksheet")])
    package.parts["_rels/.rels"] = b"\x00\x01 not XML"
    data = package.archive()
    assert [s.name for s in sheetmill.sheets(data)] == ["A", "B"]
    assert sheetmill.convert(data, sheet="B") == b"B\n"


@pytest.mark.parametrize(
    ("target", "message"),
    [
        ("sharedStrings.xml", "sheet 'Odd' names xl/sharedStrings.xml, the shared strings, not a worksheet"),
        ("styles.xml", "sheet 'Odd' names xl/styles.xml, the styles, not a worksheet"),
        ("workbook.xml", "sheet 'Odd' names xl/workbook.xml, the workbook part, not a worksheet"),
        # Not one of the workbook's own parts: the native core finds no
        # worksheet at its start.
        ("../docProps/app.xml", "sheet 'Odd' is in docProps/app.xml, which is not a worksheet"),
    ],
)
def test_a_sheet_naming_a_part_that_is_no_worksheet(target: str, message: str) -> None:
    package = standard([("Good", "worksheet")], styles=styles_xml({}, [0]), strings=["x"])
    package.parts["docProps/app.xml"] = b'<Properties xmlns="urn:x"><Application>x</Application></Properties>'
    package.parts["xl/workbook.xml"] = package.parts["xl/workbook.xml"].replace(
        b"</sheets>", b'<sheet name="Odd" sheetId="9" r:id="rId9"/></sheets>'
    )
    package.parts["xl/_rels/workbook.xml.rels"] = package.parts["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>",
        f'<Relationship Id="rId9" Type="{TRANSITIONAL["types"]}worksheet" Target="{target}"/></Relationships>'.encode(),
    )
    with pytest.raises(sheetmill.WorkbookError) as caught:
        sheetmill.convert(package.archive(), sheet="Odd")
    assert str(caught.value).startswith(f"workbook: {message}")


def test_the_1904_system_with_an_extension_workbook_pr() -> None:
    package = standard([("A", "worksheet")], styles=styles_xml({}, [0, 14]))
    package.parts["xl/workbook.xml"] = (
        f'<workbook xmlns="{MAIN}" xmlns:r="{TRANSITIONAL["r"]}" '
        'xmlns:x15="http://schemas.microsoft.com/office/spreadsheetml/2010/11/main">'
        '<workbookPr date1904="1"/><sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets>'
        '<extLst><ext uri="{140A7094-0E35-4892-8432-C4D2E57EDEB5}"><x15:workbookPr chartTrackingRefBase="1"/>'
        "</ext></extLst></workbook>"
    ).encode()
    package.parts["xl/worksheets/sheet1.xml"] = sheet_xml('<row r="1"><c r="A1" s="1"><v>44565</v></c></row>')
    assert sheetmill.convert(package.archive(), dates="iso") == b"2026-01-05\n"


def test_duplicate_member_names_are_refused() -> None:
    # Two central records for the same part, the second spelled with another
    # case: zipfile would read one, other readers the other.
    members = [
        Member(b"[Content_Types].xml", CONTENT_TYPES.encode()),
        Member(b"_rels/.rels", ROOT_RELS.encode()),
        Member(b"xl/workbook.xml", WORKBOOK.encode()),
        Member(b"xl/_rels/workbook.xml.rels", WORKBOOK_RELS.encode()),
        Member(SHEET_NAME, sheet_xml('<row><c><v>1</v></c></row>')),
        Member(b"XL/Worksheets/Sheet1.xml", sheet_xml('<row><c><v>2</v></c></row>')),
    ]
    data = build_archive(members).data
    for call in (sheetmill.sheets, sheetmill.convert):
        with pytest.raises(sheetmill.WorkbookError, match=r"^workbook: the archive holds two members named"):
            call(data)


# ---- random damage anywhere ------------------------------------------------------

def _changed(data: bytes, rng: random.Random) -> bytes:
    out = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        out[rng.randrange(len(out))] = rng.randrange(256)
    return bytes(out)


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: _layout(8)[0], id="deflated"),
        pytest.param(lambda: _layout(0)[0], id="stored"),
        pytest.param(encrypted_workbook, id="encrypted"),
        pytest.param(xls_workbook, id="xls"),
    ],
)
def test_random_damage_gives_csv_or_a_workbook_error(build: object) -> None:
    # Bytes changed anywhere (metadata, directory, headers, compound-file
    # sectors): every call returns, or raises WorkbookError; never another
    # kind of error from the package's own reading.
    assert callable(build)
    data = build()
    rng = random.Random(5)
    for _ in range(300):
        damaged = _changed(data, rng)
        for call in (sheetmill.sheets, sheetmill.convert):
            try:
                call(damaged)
            except sheetmill.WorkbookError:
                pass


@pytest.mark.parametrize(
    "part", ["_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml"]
)
def test_random_changes_in_metadata_xml(part: str) -> None:
    # The archive is sound, the XML of one metadata part is not: a workbook
    # error or a result, as for any file.
    package = standard([("A", "worksheet"), ("B", "xlMacrosheet")], styles=styles_xml({164: "yyyy"}, [0, 164]),
                       strings=["x"])
    original = package.parts[part]
    rng = random.Random(part)
    for _ in range(300):
        package.parts[part] = _changed(original, rng)
        data = package.archive()
        for call in (sheetmill.sheets, lambda d: sheetmill.convert(d, dates="iso")):
            try:
                call(data)
            except sheetmill.WorkbookError:
                pass


# ---- the kind of each native failure ---------------------------------------------

def _members_with(sheet: Member | None, strings: Member | None = None) -> bytes:
    """A workbook whose metadata lists sheet1.xml, with the sheet and shared
    strings members given (or none)."""
    members = _members(8)[:4]
    members += [m for m in (sheet, strings) if m is not None]
    return build_archive(members).data


def _zip_reads(data: bytes, name: bytes) -> bytes | str:
    """The control: zipfile's reading of member `name`, or how it fails."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            return archive.read(name.decode())
    except KeyError:
        return "missing"
    except (zipfile.BadZipFile, zlib.error) as error:
        return "bad crc" if "CRC" in str(error) else "undecodable"


_GOOD_SHEET = sheet_xml('<row r="1"><c r="A1" t="s"><v>0</v></c></row>')

# (archive, control: zipfile's reading of the worksheet or the strings,
# max_bytes, native class, kind, native message, package class, package message)
FAILURES = [
    pytest.param(
        _members_with(None), (SHEET_NAME, "missing"), None,
        "ReadError", "not_found", "sheet1.xml not found",
        sheetmill.WorkbookError, "workbook: xl/worksheets/sheet1.xml not found (the workbook lists sheet",
        id="sheet-missing",
    ),
    pytest.param(
        _members_with(Member(SHEET_NAME, _GOOD_SHEET, stored=b"\xff" * 64)), (SHEET_NAME, "undecodable"), None,
        "ReadError", "damaged", "decompress failed",
        sheetmill.WorkbookError, "workbook: xl/worksheets/sheet1.xml is damaged (it cannot be decompressed)",
        id="sheet-undecodable",
    ),
    pytest.param(
        _members_with(Member(SHEET_NAME, _GOOD_SHEET, method=0, crc=1)), (SHEET_NAME, "bad crc"), None,
        "ReadError", "checksum", "checksum mismatch",
        sheetmill.WorkbookError,
        "workbook: xl/worksheets/sheet1.xml is damaged (its checksum does not match its content)",
        id="sheet-checksum",
    ),
    pytest.param(
        _members_with(Member(SHEET_NAME, _GOOD_SHEET), Member(STRINGS_NAME, SHARED, crc=1)),
        (STRINGS_NAME, "bad crc"), None,
        "ReadError", "checksum", "checksum mismatch",
        sheetmill.WorkbookError,
        "workbook: xl/sharedStrings.xml is damaged (its checksum does not match its content)",
        id="strings-checksum",
    ),
    pytest.param(
        _members_with(Member(SHEET_NAME, b'<Properties xmlns="urn:x"><sheetData/></Properties>')),
        (SHEET_NAME, b'<Properties xmlns="urn:x"><sheetData/></Properties>'), None,
        "ReadError", "not_a_sheet", "not a worksheet",
        sheetmill.WorkbookError, "workbook: sheet 'Sheet1' is in xl/worksheets/sheet1.xml, which is not a worksheet",
        id="not-a-sheet",
    ),
    pytest.param(
        _members_with(Member(SHEET_NAME, _GOOD_SHEET), Member(STRINGS_NAME, sst_xml(["<t>" + "a" * (9 << 20) + "</t>"]))),
        (STRINGS_NAME, sst_xml(["<t>" + "a" * (9 << 20) + "</t>"])), None,
        "LimitError", "input_limit", "sharedStrings.xml: a string passes the limit of",
        sheetmill.LimitExceeded, "workbook: sharedStrings.xml: a string passes the limit of",
        id="string-too-long",
    ),
    pytest.param(
        _members_with(Member(SHEET_NAME, _GOOD_SHEET), Member(STRINGS_NAME, SHARED)), (SHEET_NAME, _GOOD_SHEET), 3,
        "OutputLimitError", "output_limit", "CSV output exceeds max_bytes (3)",
        sheetmill.OutputTooLarge, "workbook: CSV output exceeds max_bytes (3)",
        id="output-cap",
    ),
    pytest.param(
        _members_with(Member(SHEET_NAME, b'<?xml version="1.0" encoding="x-no-such"?>' + _GOOD_SHEET)),
        (SHEET_NAME, b'<?xml version="1.0" encoding="x-no-such"?>' + _GOOD_SHEET), None,
        "EncodingError", "encoding", "('xl/worksheets/sheet1.xml', 'x-no-such')",
        sheetmill.WorkbookError,
        "workbook: xl/worksheets/sheet1.xml declares the encoding 'x-no-such', which is not read",
        id="encoding",
    ),
]


@pytest.mark.parametrize(
    ("data", "control", "max_bytes", "native_class", "kind", "native_message", "package_class", "package_message"),
    FAILURES,
)
def test_each_native_failure_has_its_kind(
    data: bytes,
    control: tuple[bytes, bytes | str],
    max_bytes: int | None,
    native_class: str,
    kind: str,
    native_message: str,
    package_class: type[Exception],
    package_message: str,
) -> None:
    name, expected = control
    assert _zip_reads(data, name) == expected
    with pytest.raises(sheetmill._native.Failure) as native:
        sheetmill._native.convert(
            data, SHEET_NAME.decode(), STRINGS_NAME.decode(), None, False, max_bytes, None
        )
    assert type(native.value) is getattr(sheetmill._native, native_class)
    assert native.value.kind == kind
    assert str(native.value).startswith(native_message)
    with pytest.raises(package_class) as package:
        sheetmill.convert(data, max_bytes=max_bytes, dates="serial")
    assert type(package.value) is package_class
    assert str(package.value).startswith(package_message)


def test_failures_outside_a_conversion_have_their_kinds(tmp_path: Path) -> None:
    native = sheetmill._native
    data = _members_with(Member(SHEET_NAME, _GOOD_SHEET, stored=b"\xff" * 64))
    # (call, class, kind, message)
    cases: list[tuple[object, type[Exception], str, str]] = [
        (lambda: native.read_file(str(tmp_path / "gone.xlsx")), native.ReadError, "unreadable",
         f"cannot open {tmp_path / 'gone.xlsx'}"),
        (lambda: native.member(data, SHEET_NAME.decode()), native.ReadError, "damaged", "decompress failed"),
        (lambda: native.member(data, "xl/workbook.xml", 10), native.LimitError, "input_limit",
         "xl/workbook.xml is larger than 10 bytes"),
        (lambda: native.plain_elements(b"<a>" + b"<b/>" * 600 + b"</a>", ("b",), 1 << 20, 1 << 20, 64, 0.0, "p.xml"),
         native.TimeLimitError, "time_limit", "p.xml"),
    ]
    token = native.Cancel()
    token.cancel()
    good = _members_with(Member(SHEET_NAME, _GOOD_SHEET), Member(STRINGS_NAME, SHARED))
    cases.append((lambda: native.convert(good, SHEET_NAME.decode(), None, None, False, None, None, cancel=token),
                  native.Cancelled, "cancelled", "cancelled"))
    for call, cls, kind, message in cases:
        assert callable(call)
        with pytest.raises(native.Failure) as caught:
            call()
        assert type(caught.value) is cls
        assert caught.value.kind == kind
        assert str(caught.value) == message
    # The classes the package and its callers catch by their built-in bases.
    for cls, base in [
        (native.ReadError, RuntimeError),
        (native.Cancelled, RuntimeError),
        (native.EncodingError, RuntimeError),
        (native.LimitError, ValueError),
        (native.OutputLimitError, ValueError),
        (native.TimeLimitError, ValueError),
    ]:
        assert issubclass(cls, native.Failure) and issubclass(cls, base)
    assert native.Cancelled("made in Python").kind == "cancelled"


def test_a_writer_error_is_never_read_as_a_failure() -> None:
    # A destination whose write() fails with words the core also uses: the
    # caller gets its own error, not a workbook's.
    data = _members_with(Member(SHEET_NAME, _GOOD_SHEET), Member(STRINGS_NAME, SHARED))

    class Failing(io.RawIOBase):
        def writable(self) -> bool:
            return True

        def write(self, piece: object) -> int:
            raise RuntimeError("sheet1.xml not found")

    with pytest.raises(RuntimeError) as caught:
        sheetmill.convert_to(data, Failing(), layout="cells")
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "sheet1.xml not found"


def test_the_command_words_an_unreadable_file_by_its_reason(tmp_path: Path) -> None:
    from sheetmill.cli._messages import describe_error

    failure = sheetmill._native.ReadError("cannot open /proc/self/fd/9")
    failure.kind = "unreadable"
    assert describe_error(failure, str(tmp_path / "gone.xlsx")) == "No such file or directory"
    readable = tmp_path / "here.xlsx"
    readable.write_bytes(b"")
    assert describe_error(failure, str(readable)) == "cannot open"
