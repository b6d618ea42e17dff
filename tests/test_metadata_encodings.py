"""Metadata parts in encodings other than UTF-8: each one the format or the
XML declaration allows is read, transcoded through Python's codecs where
expat does not read it itself; one that cannot be read is a WorkbookError
naming the part, never a bare ValueError; a broken _rels/.rels is passed
over, whatever breaks it."""

from __future__ import annotations

import re

import pytest

import sheetmill
from packages import TRANSITIONAL, Package, rels_xml, standard, styles_xml
from sheetmill import WorkbookError

WORKBOOK = "xl/workbook.xml"
NAMES = ["Übersicht", "表", "Zwei"]
BASE = standard([(name, "worksheet") for name in NAMES])


def workbook_text(declared: str | None, names: list[str] = NAMES) -> str:
    declaration = "" if declared is None else f'<?xml version="1.0" encoding="{declared}"?>\n'
    listed = "".join(f'<sheet name="{name}" sheetId="{i}" r:id="rId{i}"/>' for i, name in enumerate(names, 1))
    return (
        f'{declaration}<workbook xmlns="{TRANSITIONAL["main"]}" xmlns:r="{TRANSITIONAL["r"]}">'
        f"<sheets>{listed}</sheets></workbook>"
    )


def encoded(codec: str, declared: str | None, bom: bytes = b"", names: list[str] = NAMES) -> bytes:
    return bom + workbook_text(declared, names).encode(codec)


JAPANESE = ["シート", "表", "Zwei"]
CHINESE = ["工作表", "表", "Zwei"]
LATIN = ["Übersicht", "T", "Zwei"]


def with_part(name: str, data: bytes, package: Package = BASE) -> bytes:
    return Package({**package.parts, name: data}).archive()


# (case, the workbook part's bytes, the sheets read or the error's pattern)
READ: list[tuple[str, bytes, list[str] | str]] = [
    ("UTF-8, declared", encoded("utf-8", "UTF-8"), NAMES),
    ("UTF-8 with a byte order mark", encoded("utf-8", "utf-8", b"\xef\xbb\xbf"), NAMES),
    ("UTF-16 LE with a byte order mark", encoded("utf-16-le", "UTF-16", b"\xff\xfe"), NAMES),
    ("UTF-16 BE with a byte order mark", encoded("utf-16-be", "UTF-16", b"\xfe\xff"), NAMES),
    ("UTF-16 LE, declared, no byte order mark", encoded("utf-16-le", "UTF-16LE"), NAMES),
    ("UTF-16 BE, no declaration", encoded("utf-16-be", None), NAMES),
    ("UTF-32 with a byte order mark", encoded("utf-32", "UTF-32"), NAMES),
    ("Shift_JIS", encoded("shift_jis", "Shift_JIS", names=JAPANESE), JAPANESE),
    ("EUC-JP", encoded("euc_jp", "EUC-JP", names=JAPANESE), JAPANESE),
    ("Big5", encoded("big5", "Big5", names=CHINESE), CHINESE),
    ("GB18030", encoded("gb18030", "GB18030", names=CHINESE), CHINESE),
    ("UTF-7", encoded("utf-7", "UTF-7"), NAMES),
    ("windows-1252", encoded("cp1252", "windows-1252", names=LATIN), LATIN),
    ("ISO-8859-1, read by expat", encoded("latin-1", "ISO-8859-1", names=LATIN), LATIN),
    # refused, each naming the part and the encoding
    ("an encoding Python does not know", encoded("utf-8", "x-no-such"),
     r"^workbook: xl/workbook\.xml declares the encoding 'x-no-such', which cannot be read$"),
    ("a codec that is no text encoding", encoded("utf-8", "base64"),
     r"^workbook: xl/workbook\.xml declares the encoding 'base64', which cannot be read$"),
    ("a name no encoding may have", encoded("utf-8", "UTF-8\0"), r"^workbook: xl/workbook\.xml is not well-formed XML"),
    ("an escape, not a file's encoding", encoded("utf-8", "unicode_escape"),
     r"^workbook: xl/workbook\.xml declares the encoding 'unicode_escape', which cannot be read$"),
    ("bytes that are not text in the declared encoding", encoded("utf-8", "ascii").replace(b"Zwei", b"Zw\xffi"),
     r"^workbook: xl/workbook\.xml is not text in 'ascii', the encoding it declares$"),
    ("bytes that are not text in an encoding expat reads", encoded("utf-8", "US-ASCII").replace(b"Zwei", b"Zw\xffi"),
     r"^workbook: xl/workbook\.xml is not well-formed XML"),
    ("invalid Shift_JIS", encoded("utf-8", "Shift_JIS").replace(b"Zwei", b"Zw\x81\xffi"),
     r"^workbook: xl/workbook\.xml is not text in 'Shift_JIS', the encoding it declares$"),
    ("UTF-16 declared over UTF-8 bytes", encoded("utf-8", "UTF-16"),
     r"^workbook: xl/workbook\.xml is not well-formed XML"),
    ("a lone surrogate from UTF-7", encoded("utf-7", "UTF-7").replace(b"Zwei", b"+2AA-"),
     r"^workbook: xl/workbook\.xml is not text in 'UTF-7', the encoding it declares$"),
]


@pytest.mark.parametrize(("data", "expected"), [(d, e) for _, d, e in READ], ids=[c for c, _, _ in READ])
def test_workbook_part_in_an_encoding(data: bytes, expected: list[str] | str) -> None:
    archive = with_part(WORKBOOK, data)
    if isinstance(expected, list):
        assert [sheet.name for sheet in sheetmill.sheets(archive)] == expected
        # Each sheet's part is found through the name as read.
        assert sheetmill.convert(archive, sheet=expected[2]) == b"Zwei\n"
        return
    with pytest.raises(WorkbookError, match=expected):
        sheetmill.sheets(archive)


ROOT_RELS = rels_xml([("rId1", "officeDocument", "xl/workbook.xml")]).decode()


# A broken _rels/.rels is passed over (the workbook part is where Excel
# puts it), whatever breaks it; one in a readable encoding is read.
@pytest.mark.parametrize(
    "data",
    [
        ROOT_RELS.replace('encoding="UTF-8"', 'encoding="x-no-such"').encode(),
        ROOT_RELS.replace('encoding="UTF-8"', 'encoding="base64"').encode(),
        ROOT_RELS.replace('encoding="UTF-8"', 'encoding="UTF-7"').replace("officeDocument\"", "+2AA-\"").encode(),
        ROOT_RELS.replace('encoding="UTF-8"', 'encoding="Shift_JIS"').encode() + b"\x81\xff",
        ROOT_RELS.replace('encoding="UTF-8"', 'encoding="UTF-16"').encode(),
        b"\xff\xfe" + ROOT_RELS.encode("utf-16-le"),
        ROOT_RELS.replace('encoding="UTF-8"', 'encoding="Big5"').encode("big5"),
    ],
    ids=["unknown", "no text encoding", "lone surrogate", "invalid Shift_JIS", "UTF-16 over UTF-8", "UTF-16", "Big5"],
)
def test_root_relationships_in_any_encoding(data: bytes) -> None:
    archive = with_part("_rels/.rels", data)
    assert [sheet.name for sheet in sheetmill.sheets(archive)] == NAMES


def test_relationships_and_styles_in_utf16(tmp_path) -> None:  # type: ignore[no-untyped-def]
    from workbooks import sheet_xml

    package = standard([("A", "worksheet")], styles=styles_xml({164: "yyyy-mm-dd"}, [0, 164]))
    package.parts["xl/worksheets/sheet1.xml"] = sheet_xml('<row r="1"><c r="A1" s="1"><v>46027</v></c></row>')
    parts = {
        name: b"\xff\xfe" + data.decode().replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16-le")
        for name, data in package.parts.items()
        if name.endswith((".rels", "workbook.xml", "styles.xml"))
    }
    archive = Package({**package.parts, **parts}).archive()
    assert sheetmill.convert(archive, dates="iso") == b"2026-01-05\n"
    path = tmp_path / "book.xlsx"
    path.write_bytes(archive)
    assert sheetmill.convert(path, dates="serial") == b"46027\n"
    assert sheetmill.convert(path) == b"2026-01-05\n"


@pytest.mark.parametrize("part", ["xl/_rels/workbook.xml.rels", "xl/styles.xml"])
def test_other_parts_name_themselves(part: str) -> None:
    package = standard([("A", "worksheet")], styles=styles_xml({}, [0]))
    data = package.parts[part].replace(b'encoding="UTF-8"', b'encoding="x-no-such"')
    archive = with_part(part, data, package)
    with pytest.raises(WorkbookError, match=rf"^workbook: {re.escape(part)} declares the encoding 'x-no-such'"):
        sheetmill.convert(archive, dates="iso")
