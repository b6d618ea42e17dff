"""Small workbooks for tests, written member by member with zipfile.

Only what the converter reads has to be right (the sheet and shared-strings
members); the rest is the minimum that lets openpyxl open the file too.
"""

from __future__ import annotations

import io
import os
import zipfile

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '<Override PartName="/xl/sharedStrings.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
    "</Types>"
)
ROOT_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    'Target="xl/workbook.xml"/></Relationships>'
)
WORKBOOK = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}">'
    '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>'
)
WORKBOOK_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
    'Target="worksheets/sheet1.xml"/>'
    '<Relationship Id="rId2" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" '
    'Target="sharedStrings.xml"/></Relationships>'
)


def _text(data: str | bytes) -> bytes:
    return data.encode() if isinstance(data, str) else data


def sheet_xml(rows: str | bytes, prefix: str = "") -> bytes:
    """A worksheet member around `rows` (the XML inside sheetData).

    With a prefix such as "x", every element of the wrapper is written as x:name
    and the namespace is bound to that prefix, as the .NET Open XML SDK does.
    """
    p = f"{prefix}:" if prefix else ""
    xmlns = f'xmlns:{prefix}="{MAIN_NS}"' if prefix else f'xmlns="{MAIN_NS}"'
    return (
        b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        + f"<{p}worksheet {xmlns}><{p}sheetData>".encode()
        + _text(rows)
        + f"</{p}sheetData></{p}worksheet>".encode()
    )


def sst_xml(items: list[str | bytes], prefix: str = "") -> bytes:
    """A shared-strings member; each item is the raw XML inside one <si>."""
    p = f"{prefix}:" if prefix else ""
    xmlns = f'xmlns:{prefix}="{MAIN_NS}"' if prefix else f'xmlns="{MAIN_NS}"'
    body = b"".join(f"<{p}si>".encode() + _text(item) + f"</{p}si>".encode() for item in items)
    return (
        b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        + f'<{p}sst {xmlns} count="{len(items)}" uniqueCount="{len(items)}">'.encode()
        + body
        + f"</{p}sst>".encode()
    )


def zip_members(members: list[tuple[str, bytes]], compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    """A ZIP archive of (name, data) members, in that order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return buffer.getvalue()


def workbook_bytes(
    sheet: bytes,
    shared: bytes | None = None,
    compression: int = zipfile.ZIP_DEFLATED,
) -> bytes:
    """A whole workbook around a worksheet member and optional shared strings."""
    members = [
        ("[Content_Types].xml", CONTENT_TYPES.encode()),
        ("_rels/.rels", ROOT_RELS.encode()),
        ("xl/workbook.xml", WORKBOOK.encode()),
        ("xl/_rels/workbook.xml.rels", WORKBOOK_RELS.encode()),
        ("xl/worksheets/sheet1.xml", sheet),
    ]
    if shared is not None:
        members.append(("xl/sharedStrings.xml", shared))
    return zip_members(members, compression)


def write_workbook(
    path: str | os.PathLike[str],
    sheet: bytes,
    shared: bytes | None = None,
    compression: int = zipfile.ZIP_DEFLATED,
) -> str:
    with open(path, "wb") as f:
        f.write(workbook_bytes(sheet, shared, compression))
    return os.fspath(path)
